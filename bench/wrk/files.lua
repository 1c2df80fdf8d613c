-- A GET of one stored file, with the Range header of MURVALE_RANGE when it is set; the result
-- line adds what came in a second (headers and bodies), in MB.
local common = dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "common.lua")

local range = common.env("MURVALE_RANGE", "")
if range ~= "" then
  wrk.headers["Range"] = range
end

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  common.report(summary, latency, string.format(" mbps=%.1f", summary.bytes / seconds / 1e6))
end
