# R conditions raised while the library is inside a call (an error or a
# warning turned into an error in an R weight function, an interrupt) leave
# through the C++ frames by unwinding: the call ends with that condition, the
# frames release what they hold, and the family answers as before.

# A family whose single weight function fails in the way `mode` says while
# `state$failing` is TRUE and is pnorm(x - 0.5) otherwise.
unwind_family <- function(mode, state) {
  fn <- function(x) {
    if (state$failing) {
      switch(mode,
             error = stop("weight function failed"),
             warning = warning("weight function warned"),
             interrupt = {
               tools::pskill(Sys.getpid(), tools::SIGINT)
               for (i in 1:200) Sys.sleep(0.01)
             })
    }
    pnorm(x - 0.5)
  }
  new(WeightedGaussianFamily, 1.2, 1, list(fn), 6, 401L)
}

# Functions handed to a child R process refer to nothing of the test run.
for_child <- function(f) {
  environment(f) <- globalenv()
  f
}

# The answers of a family that never failed, to compare with afterwards.
clean_answers <- function() {
  f <- new(WeightedGaussianFamily, 1.2, 1, list(function(x) pnorm(x - 0.5)), 6, 401L)
  list(p = f$pvalue(0.3, "twosided", NA), ci = f$interval(NA, 0.9))
}

test_that("an R error inside a weight function ends the call with that error and leaves the family usable", {
  state <- new.env()
  state$failing <- TRUE
  f <- unwind_family("error", state)
  for (i in 1:3) {
    expect_error(f$pvalue(0.3, "twosided", NA), "weight function failed", fixed = TRUE)
    expect_error(f$interval(NA, 0.9), "weight function failed", fixed = TRUE)
  }
  state$failing <- FALSE
  expect_identical(list(p = f$pvalue(0.3, "twosided", NA), ci = f$interval(NA, 0.9)), clean_answers())
})

test_that("a warning turned into an error by options(warn = 2) unwinds like an error and leaves the family usable", {
  state <- new.env()
  state$failing <- TRUE
  f <- unwind_family("warning", state)
  old <- options(warn = 2)
  on.exit(options(old), add = TRUE)
  expect_error(f$pvalue(0.3, "less", NA), "weight function warned", fixed = TRUE)
  expect_error(f$interval(NA, 0.9), "weight function warned", fixed = TRUE)
  options(old)
  state$failing <- FALSE
  expect_identical(list(p = f$pvalue(0.3, "twosided", NA), ci = f$interval(NA, 0.9)), clean_answers())
})

test_that("an interrupt inside a weight function ends the call as an interrupt and leaves the family usable", {
  # The interrupt goes to a child R process, so that it cannot reach the test
  # run itself.
  out <- callr::r(function(unwind_family, clean_answers) {
    library(dorvemat)
    state <- new.env()
    state$failing <- TRUE
    f <- unwind_family("interrupt", state)
    caught <- c(
      tryCatch({ f$pvalue(0.3, "less", NA); "returned" }, interrupt = function(c) "interrupt"),
      tryCatch({ f$interval(NA, 0.9); "returned" }, interrupt = function(c) "interrupt"))
    state$failing <- FALSE
    list(caught = caught,
         same = identical(list(p = f$pvalue(0.3, "twosided", NA), ci = f$interval(NA, 0.9)), clean_answers()))
  }, list(for_child(unwind_family), for_child(clean_answers)), libpath = .libPaths(), timeout = 60)
  expect_identical(out$caught, c("interrupt", "interrupt"))
  expect_true(out$same)
})

test_that("unwinding out of a family call leaks nothing (LeakSanitizer, in the sanitizer run)", {
  libasan <- Sys.getenv("LD_PRELOAD")
  skip_if_not(grepl("libasan", libasan), "needs the ASan runtime preloaded (tools/sanitize.sh)")
  # A child R process with leak detection on. R itself leaves nothing
  # unreachable at exit, so any leak LeakSanitizer reports for the child was
  # left by the library's frames on the way out. Its report goes to a file
  # named after the child's process id.
  logs <- tempfile("lsan")
  dir.create(logs)
  on.exit(unlink(logs, recursive = TRUE), add = TRUE)
  env <- callr::rcmd_safe_env()
  env["ASAN_OPTIONS"] <- paste0("detect_leaks=1:log_path=", file.path(logs, "leak"))
  pid <- callr::r(function(unwind_family) {
    library(dorvemat)
    state <- new.env()
    state$failing <- TRUE
    for (mode in c("error", "warning", "interrupt")) {
      f <- unwind_family(mode, state)
      old <- options(warn = 2)
      for (i in 1:5) {
        tryCatch(f$pvalue(0.3, "less", NA), error = function(e) NULL, interrupt = function(c) NULL)
        tryCatch(f$interval(NA, 0.9), error = function(e) NULL, interrupt = function(c) NULL)
      }
      options(old)
    }
    rm(f)
    gc()
    Sys.getpid()
  }, list(for_child(unwind_family)), libpath = .libPaths(), env = env, timeout = 120)
  report <- file.path(logs, paste0("leak.", pid))
  expect(!file.exists(report),
         paste(c("LeakSanitizer reported leaks:", if (file.exists(report)) readLines(report)), collapse = "\n"))
})
