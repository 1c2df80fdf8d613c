-- Shared by the load scripts: settings from the environment, and the one result line that
-- bench/run reads back. Load it with
--   local common = dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "common.lua")

local common = {}

-- The value of an environment variable; an error when it is unset or empty and no default is
-- given, so a harness bug shows up as a failed run rather than as a wrong figure.
function common.env(name, default)
  local value = os.getenv(name)
  if value == nil or value == "" then
    if default ~= nil then return default end
    error(name .. " is not set")
  end
  return value
end

-- Prints "RESULT key=value ..." with the throughput, the latency percentiles in microseconds
-- and every error count; `extra` is appended as it is.
function common.report(summary, latency, extra)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format(
    "RESULT requests=%d seconds=%.3f rps=%.1f p50_us=%d p90_us=%d p99_us=%d max_us=%d " ..
    "mean_us=%.1f status_errors=%d connect_errors=%d read_errors=%d write_errors=%d " ..
    "timeouts=%d%s\n",
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    latency.mean, e.status, e.connect, e.read, e.write, e.timeout, extra or ""))
end

return common
