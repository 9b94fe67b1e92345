-- wrk script: getSecurityGroups through visitor-server, one request per
-- connection. The session token comes from the environment (BENCH_TOKEN).
local token = os.getenv("BENCH_TOKEN") or error("BENCH_TOKEN is not set")
wrk.method = "POST"
wrk.path = "/api"
wrk.body = '{"operation": "getSecurityGroups", "token": "' .. token .. '"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "close"
