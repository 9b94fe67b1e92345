// Plain words for the server's error replies. Each rule matches a part of the
// message; `field` names the form field the message is about, if any.

const RULES = [
  [/Missing firstName|firstName length|firstName must/, 'Please enter a first name of 1 to 100 characters.', 'firstName'],
  [/Missing lastName|lastName length|lastName must/, 'Please enter a last name of 1 to 100 characters.', 'lastName'],
  [/Missing company|company must/, 'Please enter the company name.', 'company'],
  [/Missing Email|email length|Invalid Email|Malformed Email/, 'Please enter a valid e-mail address, such as name@example.com.', 'email'],
  [/Found invalid Email in recipient list/, 'The e-mail address of this visitor is not valid, so the badge could not be sent.'],
  [/[Pp]hoto length|Photo too big|Photo encoding|Missing photo/, 'The photo could not be used. Please take it again.', 'photo'],
  [/Signature length|Signature too big|Signature encoding|Malformed Visitor Signature/, 'The signature could not be used. Please sign again.', 'signature'],
  [/Malformed Host Signature/, 'The host signature could not be used. Please sign again.', 'hostSignature'],
  [/Cardcode/, 'A card code has exactly 8 hexadecimal digits (0-9, A-F), or leave it empty to have one made.', 'cardCode'],
  [/fromDateTimeValid/, 'Please give a valid start of the visit.', 'from'],
  [/toDateTimeValid/, 'Please give a valid end of the visit.', 'to'],
  [/Cardholder Already Exists/, 'This visitor already exists: the same name and e-mail address, or the same card code, is already in use.'],
  [/No Cardholder Found/, 'No current visitor has that e-mail address.'],
  [/Found multiple cardholders/, 'More than one current visitor has that e-mail address. Please use the search instead.'],
  [/Failed to get back CW Token/, 'The user name or password was not accepted.'],
  [/Failed to renew CW Token/, 'The session could not be renewed. Please log in again.'],
  [/Token Expired/, 'The session has expired. Please log in again.'],
  [/Token Rejected from CW Server|Corrupt Token/, 'The session is no longer accepted. Please log in again.'],
  [/Operation Not Permitted/, 'This account may not do that.'],
  [/Incorrect rid length|Malformed rid|Missing RID/, 'That request number is not valid. Please use the link from the notification mail.'],
  [/Get visitor request failed|no visitor request|not found/i, 'This visitor request could not be found. Only the most recent requests are kept.'],
  [/^email fail|email fail/, 'The e-mail could not be sent. Please check the mail server and try again.'],
  [/^ServiceUnavailable/, 'The access-control system cannot be reached right now. Please try again in a moment.'],
  [/^GatewayTimeout/, 'The access-control system is taking too long to answer. Please try again in a moment.'],
  [/^Network/, 'The connection to the server was lost. Please check the network and try again.'],
  [/^Timeout/, 'The server did not answer in time. Please try again.'],
];

// Returns { text, field } for an ApiError (or any error).
export function plainWords(error) {
  const message = error && error.message ? String(error.message) : String(error);
  for (const [pattern, text, field] of RULES) {
    if (pattern.test(message)) return { text, field: field || null };
  }
  return { text: 'Something went wrong. Please try again, or ask for help if it keeps happening.', field: null };
}
