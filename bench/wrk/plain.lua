-- A plain GET of the URL's path, with no state: the HTTP floor (server and nginx alike).
local common = dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "common.lua")

function done(summary, latency, requests)
  common.report(summary, latency)
end
