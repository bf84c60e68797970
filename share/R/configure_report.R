# Serves the parameter configuration page of the literate document in the
# working directory. The settings arrive as one DCF paragraph on standard
# input. The form holds the document's front-matter params, filled from the
# variant's overrides exported into OutputDir; saving writes the overrides
# (.overrides.json, .overrides.rds), the parameter values as a parameter
# set (.hlx.parameters.json, the form notebooks read too) and last the
# marker .overrides.saved, which makes the server import them when this
# process ends.

local({
  args <- commandArgs(FALSE)
  at <- match("-f", args)
  script <- if (!is.na(at)) args[at + 1] else sub("^--file=", "", grep("^--file=", args, value = TRUE)[1])
  for (helper in c("halyard_http.R", "prosedown.R")) {
    sys.source(file.path(dirname(script), helper), envir = globalenv(), keep.source = FALSE)
  }
})
setting <- hyReadInput()
outputDir <- setting("OutputDir")
document <- setting("XdmFile")
parts <- strsplit(document, "/", fixed = TRUE)[[1]]
if (startsWith(document, "/") || any(parts == "..")) stop(sprintf("document %s is outside the bundle", document))
if (!file.exists(document)) stop(sprintf("the document %s does not exist", document))
defaults <- prosedownFrontMatter(readLines(document, warn = FALSE, encoding = "UTF-8"))$meta$params

# The saved values over the document's own, for the parameters it declares.
current <- function() {
  saved <- list()
  rds <- file.path(outputDir, ".overrides.rds")
  paramsJSON <- file.path(outputDir, ".hlx.parameters.json")
  if (file.exists(rds) && file.info(rds)$size > 0) {
    saved <- tryCatch(readRDS(rds), error = function(e) list())
  } else if (file.exists(paramsJSON) && file.info(paramsJSON)$size > 0) {
    saved <- tryCatch(prosedownReadParamsJSON(paramsJSON), error = function(e) list())
  }
  values <- defaults
  for (name in intersect(names(saved), names(defaults))) values[[name]] <- saved[[name]]
  values
}

escape <- function(text) {
  text <- gsub("&", "&amp;", text, fixed = TRUE)
  text <- gsub("<", "&lt;", text, fixed = TRUE)
  text <- gsub(">", "&gt;", text, fixed = TRUE)
  gsub("\"", "&quot;", text, fixed = TRUE)
}

page <- function(values, notice = "") {
  fields <- vapply(names(values), function(name) {
    v <- values[[name]]
    id <- escape(name)
    input <- if (is.logical(v)) {
      sprintf("<input type=\"checkbox\" id=\"%s\" name=\"%s\" value=\"true\"%s>", id, id, if (isTRUE(v)) " checked" else "")
    } else if (is.numeric(v)) {
      sprintf("<input type=\"number\" step=\"any\" id=\"%s\" name=\"%s\" value=\"%s\">", id, id, escape(format(v, digits = 15)))
    } else {
      sprintf("<input type=\"text\" id=\"%s\" name=\"%s\" value=\"%s\">", id, id, escape(as.character(v)))
    }
    sprintf("<p><label for=\"%s\">%s</label> %s</p>", id, id, input)
  }, "")
  paste0("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Configure ", escape(document),
         "</title></head><body><h1>Parameters of ", escape(document), "</h1>",
         if (nzchar(notice)) paste0("<p class=\"notice\">", escape(notice), "</p>") else "",
         "<form method=\"post\" action=\"", escape(saveAction), "\">", paste(fields, collapse = ""),
         "<p><button type=\"submit\">Save</button></p></form></body></html>\n")
}

# The posted form as values of the declared parameters: an unchecked box is
# false, a number must read as one.
posted <- function(body) {
  form <- hyParseQuery(gsub("+", "%20", if (is.raw(body)) rawToChar(body) else body, fixed = TRUE))
  values <- defaults
  for (name in names(defaults)) {
    given <- form[[name]]
    if (is.logical(defaults[[name]])) {
      values[[name]] <- !is.null(given) && given %in% c("true", "on")
    } else if (is.numeric(defaults[[name]])) {
      number <- suppressWarnings(as.numeric(if (is.null(given)) "" else given))
      if (is.na(number)) stop(sprintf("parameter %s is not a number", name))
      values[[name]] <- number
    } else {
      values[[name]] <- if (is.null(given)) "" else given
    }
  }
  values
}

save <- function(values) {
  writeLines(prosedownJSON(values), file.path(outputDir, ".overrides.json"))
  saveRDS(values, file.path(outputDir, ".overrides.rds"))
  writeLines(prosedownParamsJSON(values), file.path(outputDir, ".hlx.parameters.json"))
  writeLines("", file.path(outputDir, ".overrides.saved"))
  cat(sprintf("Saved %d parameters\n", length(values)))
  flush(stdout())
}

# The save names this process: a page load holds the single connection the
# server allows while it waits for a session that plain HTTP never opens,
# and a request for a named process is let through.
saveAction <- paste0("save?w=", utils::URLencode(setting("WorkerId"), reserved = TRUE))

html <- list("Content-Type" = "text/html; charset=utf-8")
hyServe(list(host = setting("Host"), port = setting("Port"), halyardDir = setting("HalyardDir"),
             secretHeader = "BRISCA-SHARED-SECRET", secret = setting("SharedSecret"), http = function(req) {
  if (req$method == "POST") {
    values <- tryCatch(posted(req$body), error = function(e) e)
    if (inherits(values, "error")) {
      return(list(status = 400L, headers = html, body = page(current(), conditionMessage(values))))
    }
    save(values)
    return(list(status = 200L, headers = html, body = page(values, "Saved.")))
  }
  if (!(req$method %in% c("GET", "HEAD"))) return(list(status = 405L, headers = list(), body = "Method Not Allowed"))
  list(status = 200L, headers = html, body = page(current()))
}))
