# Restores the R packages of the bundle in the working directory from its
# dependency lock (stowaway/stowaway.lock). The settings arrive as one DCF
# paragraph on standard input. Each package version is installed once into
# RLibraryDir, from a source archive kept in StowawayCacheDir, and linked as
# stowaway/lib/<platform>/<R version>/<package>; a later restore of the same
# versions installs nothing.

input <- file("stdin")
settings <- read.dcf(input)
close(input)
setting <- function(name) {
  if (!(name %in% colnames(settings))) return("")
  value <- settings[1, name]
  if (is.na(value)) "" else value
}

fail <- function(...) {
  cat(sprintf(...), "\n", sep = "")
  quit(save = "no", status = 1)
}

installed <- as.character(getRversion())
if (installed != setting("InstalledRVersion")) {
  cat(sprintf("R version %s was expected but this R is version %s.\n", setting("InstalledRVersion"), installed))
  quit(save = "no", status = 14)
}

# "a=url, a_2=url" or "a=url,b=url" as a named vector.
parseRepos <- function(text) {
  items <- trimws(strsplit(text, ",", fixed = TRUE)[[1]])
  items <- items[nzchar(items)]
  if (length(items) == 0) return(character())
  at <- regexpr("=", items, fixed = TRUE)
  stats::setNames(substring(items, at + 1), substring(items, 1, at - 1))
}

chooseRepos <- function(content, overrides, resolution) {
  switch(resolution,
    strict = overrides,
    lockfile = content,
    legacy = {
      hit <- names(content) %in% names(overrides)
      content[hit] <- overrides[names(content)[hit]]
      content
    },
    c(overrides, content[!(names(content) %in% names(overrides))]))
}

lockPath <- file.path("stowaway", "stowaway.lock")
if (!file.exists(lockPath)) fail("Unable to find %s", lockPath)
lock <- read.dcf(lockPath)
if (!("Package" %in% colnames(lock))) lock <- cbind(lock, Package = NA)
preamble <- lock[is.na(lock[, "Package"]), , drop = FALSE]
packages <- lock[!is.na(lock[, "Package"]), , drop = FALSE]
contentRepos <- if (nrow(preamble) > 0 && "Repos" %in% colnames(preamble)) parseRepos(preamble[1, "Repos"]) else character()
repos <- chooseRepos(contentRepos, parseRepos(setting("RepositoryOverrides")), setting("PackageRepositoryResolution"))
cat(sprintf("Using repositories: %s\n", paste(sprintf("%s=%s", names(repos), repos), collapse = ", ")))

field <- function(row, name) {
  if (!(name %in% colnames(packages))) return("")
  value <- packages[row, name]
  if (is.na(value)) "" else value
}

# Dependencies first.
order <- character()
visit <- function(name, seen = character()) {
  if (name %in% order || name %in% seen) return(invisible())
  row <- which(packages[, "Package"] == name)
  if (length(row) == 1) {
    for (dep in trimws(strsplit(field(row, "Requires"), ",", fixed = TRUE)[[1]])) {
      if (nzchar(dep)) visit(dep, c(seen, name))
    }
  }
  order <<- c(order, name)
}
for (name in packages[, "Package"]) visit(name)

libRoot <- file.path(setting("RLibraryDir"), installed)
sourceCache <- file.path(setting("StowawayCacheDir"), "source")
linkDir <- file.path("stowaway", "lib", R.version$platform, installed)
dir.create(linkDir, recursive = TRUE, showWarnings = FALSE)
linkDir <- normalizePath(linkDir)
Sys.setenv(R_LIBS = linkDir, R_LIBS_USER = linkDir)
if (nzchar(setting("HTTPProxy"))) Sys.setenv(http_proxy = setting("HTTPProxy"))
if (nzchar(setting("HTTPSProxy"))) Sys.setenv(https_proxy = setting("HTTPSProxy"))
externals <- trimws(strsplit(setting("ExternalPackages"), ",", fixed = TRUE)[[1]])

fetch <- function(name, version) {
  archive <- sprintf("%s_%s.tar.gz", name, version)
  cached <- file.path(sourceCache, name, archive)
  if (file.exists(cached)) return(cached)
  dir.create(dirname(cached), recursive = TRUE, showWarnings = FALSE)
  for (repo in repos) {
    contrib <- contrib.url(repo, "source")
    available <- tryCatch(available.packages(contriburl = contrib, filters = list()), error = function(e) NULL)
    if (is.null(available) || !(name %in% rownames(available))) next
    if (available[name, "Version"] != version) next
    partial <- paste0(cached, ".partial")
    ok <- tryCatch(download.file(paste(contrib, archive, sep = "/"), partial, quiet = TRUE, mode = "wb") == 0,
                   error = function(e) FALSE, warning = function(w) FALSE)
    if (ok && file.rename(partial, cached)) return(cached)
    unlink(partial)
  }
  fail("Unable to download %s %s from any repository: %s", name, version, paste(repos, collapse = ", "))
}

installedCount <- 0
for (name in order) {
  if (name %in% externals) {
    cat(sprintf("Skipping external package %s\n", name))
    next
  }
  row <- which(packages[, "Package"] == name)
  version <- field(row, "Version")
  target <- file.path(libRoot, name, version)
  if (!file.exists(file.path(target, name, "DESCRIPTION"))) {
    archive <- fetch(name, version)
    cat(sprintf("Installing %s (%s) ...\n", name, version))
    staging <- paste0(target, ".staging")
    unlink(staging, recursive = TRUE)
    dir.create(staging, recursive = TRUE, showWarnings = FALSE)
    out <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                    c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(staging), shQuote(archive)),
                                    stdout = TRUE, stderr = TRUE))
    status <- attr(out, "status")
    if (!is.null(status) && status != 0) {
      cat(out, sep = "\n")
      unlink(staging, recursive = TRUE)
      fail("Error: installation of package '%s' had non-zero exit status", name)
    }
    unlink(target, recursive = TRUE)
    if (!file.rename(staging, target)) fail("Unable to move %s into the R library", name)
    installedCount <- installedCount + 1
  } else {
    cat(sprintf("Using installed %s (%s)\n", name, version))
  }
  link <- file.path(linkDir, name)
  unlink(link)
  if (!file.symlink(file.path(normalizePath(target), name), link)) fail("Unable to link %s into %s", name, linkDir)
}

cat(sprintf("Restored %d packages, %d installed now\n", length(order), installedCount))

# A system check: its script runs with the restored library and its
# arguments, and its exit status is the restore's.
check <- strsplit(setting("SystemCheck"), " ", fixed = TRUE)[[1]]
check <- check[nzchar(check)]
if (length(check) > 0) {
  cat(sprintf("Running system check %s\n", paste(check, collapse = " ")))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("--no-save", "--no-restore", "-s", "-f", shQuote(check[1]), "--args", shQuote(check[-1])))
  quit(save = "no", status = status)
}
