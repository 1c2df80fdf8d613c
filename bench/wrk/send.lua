-- POST /api/v1/auth/message: one payload and two message rows per request, under a session
-- cookie (MURVALE_COOKIE). The payload id is new in every request: a per-thread random prefix
-- and a counter. MURVALE_DATA and MURVALE_KEY are the payload and key texts, MURVALE_KEY_A and
-- MURVALE_KEY_B the two association keys.
local common = dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "common.lua")

wrk.method = "POST"
wrk.path = "/api/v1/auth/message"
wrk.headers["Cookie"] = "session_token=" .. common.env("MURVALE_COOKIE")
wrk.headers["Content-Type"] = "application/json"

local data = common.env("MURVALE_DATA")
local key = common.env("MURVALE_KEY")
local keyA = common.env("MURVALE_KEY_A")
local keyB = common.env("MURVALE_KEY_B")
local prefix
local counter = 0

function init(args)
  local f = assert(io.open("/dev/urandom", "rb"))
  local bytes = f:read(6)
  f:close()
  prefix = bytes:gsub(".", function(c) return string.format("%02x", c:byte()) end)
  prefix = prefix:sub(1, 8) .. "-" .. prefix:sub(9, 12)
end

function request()
  counter = counter + 1
  local id = string.format("%s-4%03x-8%03x-%012x", prefix, counter % 4096,
                           math.floor(counter / 4096) % 4096, counter)
  local body = '[{"message_data":{"id":"' .. id .. '","data":"' .. data ..
    '","sender_id":"bench-sender","symmetric_key":"' .. key .. '"},"message":[' ..
    '{"message_data_id":"' .. id .. '","symmetric_key":"' .. key .. '","association_key":"' ..
    keyA .. '","expiry":""},' ..
    '{"message_data_id":"' .. id .. '","symmetric_key":"' .. key .. '","association_key":"' ..
    keyB .. '","expiry":""}]}]'
  return wrk.format(nil, nil, nil, body)
end

function done(summary, latency, requests)
  common.report(summary, latency)
end
