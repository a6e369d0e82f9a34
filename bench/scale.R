# The whole selective_lasso() against one glmnet fit at the same lambda, on
# large dense and sparse designs: time and peak memory above the process that
# already holds the data, each case in its own R process (peak RSS, VmHWM,
# reset once x and y exist). Then how the time grows with p and with the
# number of targets.
#
#   dense  n = 2000,  p = 10000,  5 signals, sigma given
#   sparse n = 10000, p = 100000, 0.5% non-zeros, 10 signals, sigma given
#
#   Rscript bench/scale.R            (all parts, about twenty minutes on two cores)
#   Rscript bench/scale.R main       (the two rows above)
#   Rscript bench/scale.R sparse     (the sparse row alone)
#   Rscript bench/scale.R cpu        (the sparse case, both routes in turn in
#                                     one process, CPU time and page faults)
#   Rscript bench/scale.R growth     (time against p and against the number of targets)
#   Rscript bench/scale.R many       (the sparse case with over a hundred targets)
# Peak memory and time come from two processes: the peak from one where
# glibc hands every allocation above 128 kB back to the system when it is
# freed (MALLOC_MMAP_THRESHOLD_), so that the resident size follows the memory
# in use; the time from one with glibc's default, adaptive threshold, as in a
# user's session, since a fixed threshold makes every large vector a fresh
# mapping whose pages are faulted in again. That time is of the first large
# call in a fresh process, as in a session that fits once. A third process
# (`measure_warm`) times both routes in turn, five times over on the same
# data, and reports the median of the per-pair ratios: the figure of a
# session that fits repeatedly, and one that a busy machine moves less,
# since each pair runs within seconds; a fourth does the same with freed
# memory kept by the allocator (see measure_warm).
measure <- function(kind, route, n, p, signals, lambda, density = 0.005) {
  memory <- measure_once(kind, route, n, p, signals, lambda, density, c(MALLOC_MMAP_THRESHOLD_ = "131072"))
  time <- measure_once(kind, route, n, p, signals, lambda, density, character(0))
  c(memory[c("size", "above", "targets")], seconds = time[["seconds"]])
}

# The data of a case, made in the process that measures it.
make_data <- function(kind, n, p, signals, density) {
  set.seed(1)
  if (kind == "dense") {
    x <- rnorm(n * p)
    dim(x) <- c(n, p)
  } else {
    x <- Matrix::rsparsematrix(n, p, density = density, rand.x = function(k) rnorm(k))
  }
  list(x = x, y = as.numeric(x[, seq_len(signals)] %*% rep(1, signals)) + rnorm(n))
}

measure_once <- function(kind, route, n, p, signals, lambda, density, malloc) {
  callr::r(function(kind, route, n, p, signals, lambda, density, make_data) {
    suppressPackageStartupMessages(library(dorvemat))
    status <- function(field) {
      line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
      1024 * as.numeric(gsub("[^0-9]", "", line))
    }
    data <- make_data(kind, n, p, signals, density)
    x <- data$x
    y <- data$y
    size <- as.numeric(object.size(x))
    if (route == "selective_lasso") {
      # Warm the code paths (glmnet's and our namespace loading) on a small problem.
      invisible(selective_lasso(matrix(rnorm(200), 20), rnorm(20), sigma = 1, progress = FALSE))
    } else {
      invisible(glmnet::glmnet(matrix(rnorm(200), 20), rnorm(20)))
    }
    invisible(gc(full = TRUE))
    writeLines("5", "/proc/self/clear_refs")
    base <- status("VmRSS")
    targets <- NA
    elapsed <- system.time({
      if (route == "selective_lasso") {
        fit <- selective_lasso(x, y, lambda = lambda, sigma = 1, standardize = FALSE, seed = 1,
                               progress = FALSE)
        targets <- nrow(fit$table)
      } else {
        fit <- glmnet::glmnet(x, y, lambda = lambda, standardize = FALSE)
        targets <- sum(as.numeric(fit$beta) != 0)
      }
    })[["elapsed"]]
    c(size = size, above = status("VmHWM") - base, seconds = elapsed, targets = targets)
  }, args = list(kind = kind, route = route, n = n, p = p, signals = signals, lambda = lambda,
                 density = density, make_data = make_data),
  env = c(callr::rcmd_safe_env(), malloc))
}

#
# Each route's page faults (minor faults, /proc/self/stat) are counted too:
# a page of memory that the allocator has handed back to the system costs a
# fault when it is written again, about 13 µs on the virtual machines we run
# on, so memory that a fit frees and the next one allocates afresh can cost
# as much as its arithmetic. `keep_freed = TRUE` runs the same process with
# glibc keeping freed memory for reuse (GLIBC_TUNABLES), which separates the
# arithmetic from that cost.
measure_warm <- function(kind, n, p, signals, lambda, density = 0.005, reps = 5, keep_freed = FALSE) {
  tunables <- if (keep_freed) {
    c(GLIBC_TUNABLES = "glibc.malloc.trim_threshold=1000000000:glibc.malloc.mmap_threshold=1000000000")
  }
  callr::r(function(kind, n, p, signals, lambda, density, reps, make_data) {
    suppressPackageStartupMessages(library(dorvemat))
    data <- make_data(kind, n, p, signals, density)
    x <- data$x
    y <- data$y
    invisible(selective_lasso(matrix(rnorm(200), 20), rnorm(20), sigma = 1, progress = FALSE))
    invisible(glmnet::glmnet(matrix(rnorm(200), 20), rnorm(20)))
    faults <- function() as.numeric(strsplit(readLines("/proc/self/stat"), " ")[[1]][10])
    routes <- c("glmnet", "selective_lasso")
    seconds <- matrix(NA_real_, reps, 2, dimnames = list(NULL, routes))
    paged <- seconds
    for (r in seq_len(reps)) {
      before <- faults()
      seconds[r, 1] <- system.time(glmnet::glmnet(x, y, lambda = lambda, standardize = FALSE))[["elapsed"]]
      paged[r, 1] <- faults() - before
      before <- faults()
      seconds[r, 2] <- system.time(selective_lasso(x, y, lambda = lambda, sigma = 1, standardize = FALSE,
                                                   seed = 1, progress = FALSE))[["elapsed"]]
      paged[r, 2] <- faults() - before
    }
    c(glmnet = stats::median(seconds[, 1]), selective_lasso = stats::median(seconds[, 2]),
      ratio = stats::median(seconds[, 2] / seconds[, 1]),
      glmnet_faults = stats::median(paged[, 1]), selective_lasso_faults = stats::median(paged[, 2]))
  }, args = list(kind = kind, n = n, p = p, signals = signals, lambda = lambda, density = density, reps = reps,
                 make_data = make_data),
  env = c(callr::rcmd_safe_env(), tunables))
}

# lambda at the scale of the package's default: sigma·sqrt(2 log p)·sqrt(2)·sd(x_j)/sqrt(n).
default_lambda <- function(p, n, sd) sqrt(2 * log(p)) * sqrt(2) * sd / sqrt(n)

main <- function(kinds = c("dense", "sparse")) {
  sizes <- list(
    list(kind = "dense", n = 2000, p = 10000, signals = 5, sd = 1),
    list(kind = "sparse", n = 10000, p = 100000, signals = 10, sd = sqrt(0.005))
  )
  sizes <- Filter(function(s) s$kind %in% kinds, sizes)
  cat(sprintf("%-34s %8s %8s %11s %8s %9s %10s\n", "", "X (MB)", "targets", "above (MB)", "above/X",
              "seconds", "vs glmnet"))
  for (s in sizes) {
    lambda <- default_lambda(s$p, s$n, s$sd)
    rows <- list()
    for (route in c("glmnet", "selective_lasso")) rows[[route]] <- measure(s$kind, route, s$n, s$p, s$signals, lambda)
    for (route in names(rows)) {
      r <- rows[[route]]
      cat(sprintf("%-34s %8.1f %8d %11.1f %8.3f %9.2f %10.2f\n",
                  sprintf("%s %d x %d, %s", s$kind, s$n, s$p, route), r[["size"]] / 2^20,
                  as.integer(r[["targets"]]), r[["above"]] / 2^20, r[["above"]] / r[["size"]],
                  r[["seconds"]], r[["seconds"]] / rows$glmnet[["seconds"]]))
    }
    for (keep_freed in c(FALSE, TRUE)) {
      warm <- measure_warm(s$kind, s$n, s$p, s$signals, lambda, keep_freed = keep_freed)
      cat(sprintf("%-34s %s: glmnet %.2f s (%d faults), selective_lasso %.2f s (%d faults), ratio %.2f\n",
                  sprintf("%s %d x %d, repeated", s$kind, s$n, s$p),
                  if (keep_freed) "same, freed memory kept" else "median of 5 in one process",
                  warm[["glmnet"]], as.integer(warm[["glmnet_faults"]]), warm[["selective_lasso"]],
                  as.integer(warm[["selective_lasso_faults"]]), warm[["ratio"]]))
    }
  }
}

growth <- function() {
  cat("\nTime against p (dense, n = 1000, 5 signals, default-scale lambda):\n")
  cat(sprintf("%8s %10s %12s %8s\n", "p", "glmnet s", "selective s", "ratio"))
  for (p in c(1e3, 1e4, 1e5)) {
    lambda <- default_lambda(p, 1000, 1)
    g <- measure("dense", "glmnet", 1000, p, 5, lambda)
    s <- measure("dense", "selective_lasso", 1000, p, 5, lambda)
    cat(sprintf("%8d %10.2f %12.2f %8.2f\n", as.integer(p), g[["seconds"]], s[["seconds"]],
                s[["seconds"]] / g[["seconds"]]))
  }
  cat("\nTime against the number of targets (dense, n = 1000, p = 10000, lambda lowered):\n")
  cat(sprintf("%10s %8s %12s %16s\n", "lambda", "targets", "selective s", "s per target"))
  for (shrink in c(1, 0.6, 0.45, 0.35)) {
    lambda <- shrink * default_lambda(1e4, 1000, 1)
    s <- measure("dense", "selective_lasso", 1000, 1e4, 5, lambda)
    cat(sprintf("%10.4f %8d %12.2f %16.3f\n", lambda, as.integer(s[["targets"]]), s[["seconds"]],
                s[["seconds"]] / max(1, s[["targets"]])))
  }
}

# The sparse case of `main` with λ lowered so that the lasso selects over a
# hundred variables: the cost of many targets on a wide design.
many <- function() {
  lambda <- 0.7 * default_lambda(1e5, 1e4, sqrt(0.005))
  cat("\nMany targets (sparse 10000 x 100000, lambda x 0.7):\n")
  cat(sprintf("%-16s %8s %11s %8s %9s %10s\n", "", "targets", "above (MB)", "above/X", "seconds", "vs glmnet"))
  rows <- list()
  for (route in c("glmnet", "selective_lasso")) rows[[route]] <- measure("sparse", route, 1e4, 1e5, 10, lambda)
  for (route in names(rows)) {
    r <- rows[[route]]
    cat(sprintf("%-16s %8d %11.1f %8.3f %9.2f %10.2f\n", route, as.integer(r[["targets"]]), r[["above"]] / 2^20,
                r[["above"]] / r[["size"]], r[["seconds"]], r[["seconds"]] / rows$glmnet[["seconds"]]))
  }
}

# The sparse case of `main`, both routes in turn seven times in this
# process, in CPU time (which other jobs on a shared machine move less than
# elapsed time), with each call's page faults: the medians and the median of
# the per-pair ratios.
cpu <- function(reps = 7) {
  suppressPackageStartupMessages(library(dorvemat))
  data <- make_data("sparse", 1e4, 1e5, 10, 0.005)
  lambda <- default_lambda(1e5, 1e4, sqrt(0.005))
  invisible(selective_lasso(matrix(rnorm(200), 20), rnorm(20), sigma = 1, progress = FALSE))
  invisible(glmnet::glmnet(matrix(rnorm(200), 20), rnorm(20)))
  faults <- function() as.numeric(strsplit(readLines("/proc/self/stat"), " ")[[1]][10])
  run <- function(call) {
    before <- faults()
    time <- system.time(call)
    c(seconds = time[["user.self"]] + time[["sys.self"]], faults = faults() - before)
  }
  r <- replicate(reps, c(
    glmnet = run(glmnet::glmnet(data$x, data$y, lambda = lambda, standardize = FALSE)),
    selective = run(selective_lasso(data$x, data$y, lambda = lambda, sigma = 1, standardize = FALSE, seed = 1,
                                    progress = FALSE))))
  m <- apply(r, 1, stats::median)
  cat(sprintf("sparse 10000 x 100000, CPU: glmnet %.3f s (%d faults), selective_lasso %.3f s (%d faults), ratio %.2f\n",
              m[["glmnet.seconds"]], as.integer(m[["glmnet.faults"]]), m[["selective.seconds"]],
              as.integer(m[["selective.faults"]]), stats::median(r["selective.seconds", ] / r["glmnet.seconds", ])))
}

part <- commandArgs(trailingOnly = TRUE)
if (!length(part) || "main" %in% part) main()
if ("sparse" %in% part) main("sparse")
if ("cpu" %in% part) cpu()
if (!length(part) || "growth" %in% part) growth()
if (!length(part) || "many" %in% part) many()
