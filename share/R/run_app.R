# Runs an interactive R application of the bundle in the working directory.
# The worker's settings arrive as one DCF paragraph on standard input. The
# entry point (metadata.entrypoint, default app.R) defines `app`, a list:
# app$http(req) gets list(method, path, query, headers, body) and returns
# list(status, headers, body); the optional app$websocket(message) serves
# /websocket/ and returns the reply (NULL: none). __halyard__/socket.js is
# served for every app: the page's client for talking to this process.
#
# An interactive document (modes xdm-brisca and scrivel-brisca) is served
# from the page its pre-render wrote beside it; a literate document that
# was not pre-rendered is rendered once here, into a private directory.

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

# A manifest metadata text field, "" when absent.
metadataField <- function(name) {
  if (!file.exists("manifest.json")) return("")
  text <- paste(readLines("manifest.json", warn = FALSE, encoding = "UTF-8"), collapse = "\n")
  m <- regmatches(text, regexec(sprintf("\"%s\"\\s*:\\s*\"((?:[^\"\\\\]|\\\\.)*)\"", name), text, perl = TRUE))[[1]]
  if (length(m) == 2) m[2] else ""
}

# A relative path that stays inside the bundle and names no hidden file.
insideBundle <- function(path) {
  parts <- strsplit(path, "/", fixed = TRUE)[[1]]
  nzchar(path) && !startsWith(path, "/") && !any(parts == "..") && !any(startsWith(parts, "."))
}

# The page of an interactive document and the directory it lies in.
documentPage <- function(mode) {
  primary <- metadataField("primary_xdm")
  page <- metadataField("primary_html")
  if (!nzchar(page)) page <- if (nzchar(primary)) sub("\\.[^./]*$", ".html", primary) else "index.html"
  if (!insideBundle(page)) stop(sprintf("document page %s is outside the bundle", page))
  if (file.exists(page)) return(list(dir = ".", page = page))
  if (mode != "xdm-brisca" || !nzchar(primary)) stop(sprintf("the document page %s has not been rendered", page))
  if (!insideBundle(primary) || !file.exists(primary)) stop(sprintf("the document %s does not exist", primary))
  source(file.path(setting("HalyardDir"), "R", "prosedown.R"))
  output_metadata <<- prosedownNewOutputMetadata()
  out <- tempfile("document")
  dir.create(out)
  html <- prosedownRender(primary, out, list(), c(setting("Pandoc211Dir"), setting("Pandoc2Dir")))
  list(dir = out, page = html, assets = dirname(primary))
}

contentTypes <- c(html = "text/html; charset=utf-8", css = "text/css", js = "application/javascript",
                  png = "image/png", jpg = "image/jpeg", svg = "image/svg+xml", json = "application/json")

documentApp <- function(doc) {
  # Arguments are lazy: a page that cannot be found must stop the start.
  force(doc)
  list(http = function(req) {
    path <- sub("^/+", "", utils::URLdecode(req$path))
    file <- if (!nzchar(path)) file.path(doc$dir, doc$page) else path
    if (nzchar(path) && !insideBundle(path)) return(list(status = 404L, body = "Not Found\n"))
    if (nzchar(path) && !file.exists(file) && !is.null(doc$assets)) file <- file.path(doc$assets, path)
    if (!file.exists(file) || dir.exists(file)) return(list(status = 404L, body = "Not Found\n"))
    ext <- tolower(sub("^.*\\.", "", basename(file)))
    type <- if (ext %in% names(contentTypes)) contentTypes[[ext]] else "application/octet-stream"
    list(status = 200L, headers = list("Content-Type" = type), body = readBin(file, "raw", file.info(file)$size))
  })
}

mode <- setting("AppMode")
app <- if (mode %in% c("xdm-brisca", "scrivel-brisca")) documentApp(documentPage(mode)) else hyLoadEntry("app.R", "app")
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
hyServe(list(host = setting("Host"), port = setting("Port"), halyardDir = setting("HalyardDir"),
             secretHeader = "BRISCA-SHARED-SECRET", secret = setting("SharedSecret"), http = hyAppHTTP,
             websocket = app$websocket,
             traceFlush = tolower(setting("TraceFlushReact")) %in% c("true", "yes", "1")))
