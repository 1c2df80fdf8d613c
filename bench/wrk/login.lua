-- POST /api/v1/login with MURVALE_USERNAME and MURVALE_PASSWORD.
--
-- With MURVALE_LOGIN_QUOTA = N > 0 each thread stops after N answers, and the result line adds
-- the rate over the window from the first request sent to the last answer received, across all
-- threads: "completed=<N> ok=<N> window_s=<seconds> rate=<logins per second>". A fixed amount of
-- work timed this way does not depend on where the run's end falls within a round of hashes,
-- which a rate over a fixed duration does at a few logins per second. Run it with one
-- connection per thread, so that a stopping thread leaves no request in flight.
--
-- Without a quota it is plain load, and answers are not even parsed.
local common = dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "common.lua")
local ffi = require("ffi")

ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } murvale_timespec;
  int clock_gettime(int clock, murvale_timespec* ts);
]]
local CLOCK_MONOTONIC = 1
local ts = ffi.new("murvale_timespec")
local function nowSeconds()
  ffi.C.clock_gettime(CLOCK_MONOTONIC, ts)
  return tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) / 1e9
end

wrk.method = "POST"
wrk.path = "/api/v1/login"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"username":"' .. common.env("MURVALE_USERNAME") .. '","password":"' ..
  common.env("MURVALE_PASSWORD") .. '"}'

local quota = tonumber(common.env("MURVALE_LOGIN_QUOTA", "0"))

-- Read by done() through thread:get, so they are globals of each thread.
first_sent = 0
last_answer = 0
answers = 0
ok_answers = 0

local prepared

function init(args)
  prepared = wrk.format()
  if quota <= 0 then response = nil end
end

function request()
  if first_sent == 0 then first_sent = nowSeconds() end
  return prepared
end

function response(status, headers, body)
  answers = answers + 1
  if status == 200 then ok_answers = ok_answers + 1 end
  last_answer = nowSeconds()
  if answers >= quota then wrk.thread:stop() end
end

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function done(summary, latency, requests)
  if quota <= 0 then
    common.report(summary, latency)
    return
  end
  local first, last, total, ok = math.huge, 0, 0, 0
  for _, thread in ipairs(threads) do
    local sent = thread:get("first_sent")
    if sent > 0 and sent < first then first = sent end
    local answered = thread:get("last_answer")
    if answered > last then last = answered end
    total = total + thread:get("answers")
    ok = ok + thread:get("ok_answers")
  end
  local window = last - first
  local rate = 0
  if total > 0 and window > 0 then rate = total / window end
  common.report(summary, latency, string.format(" completed=%d ok=%d window_s=%.3f rate=%.3f",
                                                total, ok, window, rate))
end
