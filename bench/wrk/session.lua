-- A GET of the URL's path with a session cookie (MURVALE_COOKIE): the session check and the
-- page read.
local common = dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "common.lua")

wrk.headers["Cookie"] = "session_token=" .. common.env("MURVALE_COOKIE")

function done(summary, latency, requests)
  common.report(summary, latency)
end
