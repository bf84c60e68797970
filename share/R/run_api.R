# Runs an R web API of the bundle in the working directory. The worker's
# settings arrive as one DCF paragraph on standard input. The entry point
# (metadata.entrypoint, default api.R) defines `api`, a list by method of
# lists by path of handlers: api$GET[["/hello"]] <- function(req) ...,
# each called like app$http of run_app.R.

# The shared server sits beside this script.
local({
  args <- commandArgs(FALSE)
  at <- match("-f", args)
  script <- if (!is.na(at)) args[at + 1] else sub("^--file=", "", grep("^--file=", args, value = TRUE)[1])
  sys.source(file.path(dirname(script), "halyard_http.R"), envir = globalenv(), keep.source = FALSE)
})
setting <- hyReadInput()
hyUseBundleLibrary()

api <- hyLoadEntry("api.R", "api")
if (!is.list(api)) stop("api must be a list of handlers by method and path")

route <- function(req) {
  handler <- api[[req$method]][[req$path]]
  # HEAD is GET without the body, which the server leaves out.
  if (is.null(handler) && req$method == "HEAD") handler <- api[["GET"]][[req$path]]
  if (is.function(handler)) return(handler(req))
  allowed <- names(api)[vapply(api, function(paths) is.function(paths[[req$path]]), TRUE)]
  if (length(allowed) > 0) {
    return(list(status = 405L, headers = list(Allow = paste(allowed, collapse = ", ")), body = "Method Not Allowed"))
  }
  list(status = 404L, headers = list(), body = "Not Found")
}

hyServe(list(host = setting("Host"), port = setting("Port"), halyardDir = setting("HalyardDir"),
             secretHeader = "PIPEWRIGHT-SHARED-SECRET", secret = setting("SharedSecret"), http = route,
             websocket = NULL, traceFlush = FALSE))
