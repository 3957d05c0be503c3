-- POSTs the bytes of a file as a JSON body on every request.
--   wrk ... -s post_file.lua URL -- /path/to/body.json

function init(args)
  local file = assert(io.open(args[1], "rb"))
  wrk.method = "POST"
  wrk.body = file:read("*a")
  file:close()
  wrk.headers["Content-Type"] = "application/json"
end
