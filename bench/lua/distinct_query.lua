-- GET <path>?q=<tag><thread>n<counter>: no two requests ask the same thing,
-- so no answer can come from the result cache.
--   wrk ... -s distinct_query.lua URL -- /api/v1/search g

local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("thread_number", threads)
end

local path, tag = "/", "q"
local counter = 0

function init(args)
  path = args[1] or path
  tag = args[2] or tag
end

function request()
  counter = counter + 1
  return wrk.format("GET", path .. "?q=" .. tag .. thread_number .. "n" .. counter)
end
