// Date-times as the API takes them: local wall time with the local UTC
// offset, e.g. 2024-05-01T09:00:00+02:00, so that badges show local times.

const two = (n) => String(n).padStart(2, '0');

export function withOffset(date) {
  const minutes = -date.getTimezoneOffset();
  const sign = minutes >= 0 ? '+' : '-';
  const offset = `${sign}${two(Math.floor(Math.abs(minutes) / 60))}:${two(Math.abs(minutes) % 60)}`;
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}` +
    `T${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}${offset}`;
}

// The value of an <input type="datetime-local"> for a Date (minutes only).
export function inputValue(date) {
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}` +
    `T${two(date.getHours())}:${two(date.getMinutes())}`;
}

// A Date from an <input type="datetime-local"> value, or null.
export function fromInput(value) {
  const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(value || '');
  if (!match) return null;
  const [, y, mo, d, hh, mm, ss] = match.map(Number);
  const date = new Date(y, mo - 1, d, hh, mm, ss || 0);
  return Number.isNaN(date.getTime()) || date.getFullYear() !== y ? null : date;
}

export function endOfDay(date) {
  const end = new Date(date);
  end.setHours(23, 59, 0, 0);
  return end;
}
