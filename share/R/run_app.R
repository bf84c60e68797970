# Runs an interactive R application of the bundle in the working directory.
# The worker's settings arrive as one DCF paragraph on standard input. The
# entry point (metadata.entrypoint, default app.R) defines `app`, a list:
# app$http(req) gets list(method, path, query, headers, body) and returns
# list(status, headers, body); the optional app$websocket(message) serves
# /websocket/ and returns the reply (NULL: none).

# The shared server sits beside this script.
local({
  args <- commandArgs(FALSE)
  at <- match("-f", args)
  script <- if (!is.na(at)) args[at + 1] else sub("^--file=", "", grep("^--file=", args, value = TRUE)[1])
  sys.source(file.path(dirname(script), "halyard_http.R"), envir = globalenv(), keep.source = FALSE)
})
setting <- hyReadInput()
hyUseBundleLibrary()

app <- hyLoadEntry("app.R", "app")
if (!is.list(app) || !is.function(app$http)) stop("app must be a list with an http function")
hyServe(list(host = setting("Host"), port = setting("Port"), secretHeader = "BRISCA-SHARED-SECRET",
             secret = setting("SharedSecret"), http = app$http, websocket = app$websocket,
             traceFlush = tolower(setting("TraceFlushReact")) %in% c("true", "yes", "1")))
