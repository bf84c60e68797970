# Runs an interactive R application of the bundle in the working directory.
# The worker's settings arrive as one DCF paragraph on standard input. The
# entry point (metadata.entrypoint, default app.R) defines `app`, a list:
# app$http(req) gets list(method, path, query, headers, body) and returns
# list(status, headers, body); the optional app$websocket(message) serves
# /websocket/ and returns the reply (NULL: none). __halyard__/socket.js is
# served for every app: the page's client for talking to this process.

# The shared server sits beside this script.
hyScriptDir <- local({
  args <- commandArgs(FALSE)
  at <- match("-f", args)
  script <- if (!is.na(at)) args[at + 1] else sub("^--file=", "", grep("^--file=", args, value = TRUE)[1])
  dirname(script)
})
sys.source(file.path(hyScriptDir, "halyard_http.R"), envir = globalenv(), keep.source = FALSE)
setting <- hyReadInput()
hyUseBundleLibrary()

app <- hyLoadEntry("app.R", "app")
if (!is.list(app) || !is.function(app$http)) stop("app must be a list with an http function")

# The page client, with this worker's id filled in and the installation's
# SockJS library in front of it when there is one.
hySocketJS <- local({
  read <- function(path) paste(readLines(path, warn = FALSE, encoding = "UTF-8"), collapse = "\n")
  worker <- gsub("[^A-Za-z0-9_.-]", "", setting("WorkerId"))
  client <- sub("{{WORKER_ID}}", if (nzchar(worker)) worker else "any", read(file.path(hyScriptDir, "www", "socket.js")),
                fixed = TRUE)
  library <- file.path(hyScriptDir, "..", "assets", "sockjs.min.js")
  if (file.exists(library)) client <- paste(read(library), client, sep = "\n")
  client
})
hyAppHTTP <- function(req) {
  if (grepl("(^|/)__halyard__/socket\\.js$", req$path)) {
    return(list(status = 200L, headers = list("Content-Type" = "application/javascript; charset=utf-8",
                                              "Cache-Control" = "no-cache"), body = hySocketJS))
  }
  app$http(req)
}
hyServe(list(host = setting("Host"), port = setting("Port"), secretHeader = "BRISCA-SHARED-SECRET",
             secret = setting("SharedSecret"), http = hyAppHTTP, websocket = app$websocket,
             traceFlush = tolower(setting("TraceFlushReact")) %in% c("true", "yes", "1")))
