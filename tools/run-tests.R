# Runs tests/testthat against the installed package and closes with one line
# "N passed, N failed, N skipped", counted in test blocks.
#
# The test files run side by side, each in an R process of its own (callr),
# as many at a time as the machine has cores (DORVEMAT_TEST_WORKERS sets
# another number; 1 runs them one after the other). The longest files start
# first, so that no long file is left to run alone at the end: those measured
# slowest (over 40 s each on a busy two-core machine; the gctorture runs take
# minutes in a small file), then the others by size. The list only orders
# the run: a file missing from it runs all the same. Each file's report is
# printed when it finishes.
library(testthat)
dir <- "tests/testthat"
slowest <- c("test-gctorture.R", "test-constraints.R", "test-design.R", "test-families.R",
             "test-operators.R")
files <- list.files(dir, pattern = "^test.*[.][rR]$", full.names = TRUE)
files <- files[order(match(basename(files), slowest, nomatch = length(slowest) + 1L),
                     -file.size(files))]
workers <- as.integer(Sys.getenv("DORVEMAT_TEST_WORKERS", parallel::detectCores()))
if (is.na(workers) || workers < 1L) workers <- 1L

run_file <- function(file) {
  res <- testthat::test_file(file, package = "dorvemat", load_package = "installed",
                             reporter = testthat::SummaryReporter$new(show_praise = FALSE),
                             stop_on_failure = FALSE)
  df <- as.data.frame(res)
  df[c("file", "test", "failed", "skipped", "error")]
}

# Each process writes its report to a file of its own, read when it ends.
logs <- tempfile("tests")
dir.create(logs)
start <- function(file) {
  log <- file.path(logs, paste0(basename(file), ".log"))
  callr::r_bg(run_file, list(file = file), stdout = log, stderr = "2>&1")
}

results <- list()
running <- list()
started <- list()
queue <- files
broken <- character(0)
while (length(queue) > 0L || length(running) > 0L) {
  while (length(queue) > 0L && length(running) < workers) {
    running[[queue[1]]] <- start(queue[1])
    started[[queue[1]]] <- Sys.time()
    queue <- queue[-1]
  }
  if (length(running) > 0L) Sys.sleep(0.2)
  for (file in names(running)) {
    p <- running[[file]]
    if (p$is_alive()) next
    cat(readLines(file.path(logs, paste0(basename(file), ".log")), warn = FALSE), sep = "\n")
    df <- tryCatch(p$get_result(), error = function(e) {
      cat(sprintf("%s: the test process failed: %s\n", basename(file), conditionMessage(e)))
      NULL
    })
    if (is.null(df)) broken <- c(broken, file) else results[[file]] <- df
    cat(sprintf("%s: %.1f s\n", basename(file), as.numeric(difftime(Sys.time(), started[[file]], units = "secs"))))
    running[[file]] <- NULL
  }
}

df <- do.call(rbind, results)
if (is.null(df)) df <- data.frame(failed = integer(0), skipped = logical(0), error = logical(0))
failed <- sum(df$failed > 0 | df$error) + length(broken)
skipped <- sum(df$skipped & !(df$failed > 0 | df$error))
passed <- nrow(df) - sum(df$failed > 0 | df$error) - skipped
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
