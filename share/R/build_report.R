# Renders one literate document of the bundle in the working directory into
# OutputDir as a self-contained HTML page and names it in OutputDir/.index.
# The settings arrive as one DCF paragraph on standard input. Parameter
# values come from the variant's overrides exported into OutputDir.
#
# Exit status: 0 rendered, 1 the document failed, 13 the bundle's restored
# R library is missing (the server restores it and renders again), 14 this R
# is not the version the server chose. A self-test exits with its check's
# status.

input <- file("stdin")
settings <- read.dcf(input)
close(input)
setting <- function(name) {
  if (!(name %in% colnames(settings))) return("")
  value <- settings[1, name]
  if (is.na(value)) "" else value
}

source(file.path(setting("HalyardDir"), "R", "prosedown.R"))
prosedownCheckRuntime(setting)
output_metadata <- prosedownNewOutputMetadata()

outputDir <- setting("OutputDir")

# A self-test names a check script and the R that runs it; the check's exit
# status and output are the render's, and there is no document.
check <- strsplit(setting("SystemCheck"), " ", fixed = TRUE)[[1]]
check <- check[nzchar(check)]
if (length(check) > 0) {
  if (length(check) != 2) {
    cat(sprintf("Error: a system check names a script and an R executable, not: %s\n", setting("SystemCheck")))
    quit(save = "no", status = 1)
  }
  cat(sprintf("Running system check %s with %s\n", check[1], check[2]))
  status <- system2(check[2], c("--no-save", "--no-restore", "-s", "-f", shQuote(check[1])))
  quit(save = "no", status = status)
}

document <- setting("XdmFile")
if (!file.exists(document)) {
  cat(sprintf("Error: the document %s does not exist.\n", document))
  quit(save = "no", status = 1)
}

params <- list()
rds <- file.path(outputDir, ".overrides.rds")
paramsJSON <- file.path(outputDir, ".hlx.parameters.json")
if (file.exists(rds) && file.info(rds)$size > 0) {
  params <- readRDS(rds)
} else if (file.exists(paramsJSON) && file.info(paramsJSON)$size > 0) {
  params <- prosedownReadParamsJSON(paramsJSON)
}

html <- prosedownRender(document, outputDir, params, c(setting("Pandoc211Dir"), setting("Pandoc2Dir")))
writeLines(html, file.path(outputDir, ".index"))
metadata <- output_metadata$get()
if (length(metadata) > 0) writeLines(prosedownJSON(metadata), file.path(outputDir, ".output_metadata.json"))
cat(sprintf("Output created: %s\n", html))
