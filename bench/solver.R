# The coordinate-descent solver (lasso_cd, reading the design in place)
# against one glmnet fit at the same λ, as ratios measured in one run:
# time and peak memory above the process that already holds X, each case in
# its own R process (peak RSS, VmHWM, reset once X is built).
#
#   dense  n = 2000,  p = 10000,  5 signals
#   sparse n = 10000, p = 100000, 0.5% non-zeros, 10 signals
#
# λ is fixed so that about 5 to 20 variables are selected. glmnet is given the
# raw matrix with standardize = FALSE, intercept = TRUE (it centres itself);
# lasso_cd gets the same design centred implicitly, unit scales, z = Xdᵀy and
# pen = n·λ, which is glmnet's problem times n.
#
#   Rscript bench/solver.R          (about two minutes on two cores)
measure <- function(kind, route, n, p, signals, lambda) {
  callr::r(function(kind, route, n, p, signals, lambda) {
    suppressPackageStartupMessages(library(dorvemat))
    status <- function(field) {
      line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
      1024 * as.numeric(gsub("[^0-9]", "", line))
    }
    set.seed(1)
    if (kind == "dense") {
      x <- rnorm(n * p)
      dim(x) <- c(n, p)
    } else {
      x <- Matrix::rsparsematrix(n, p, density = 0.005, rand.x = function(k) rnorm(k))
    }
    y <- as.numeric(x[, seq_len(signals)] %*% rep(1, signals)) + rnorm(n)
    size <- as.numeric(object.size(x))
    invisible(gc(full = TRUE))
    writeLines("5", "/proc/self/clear_refs")
    base <- status("VmRSS")
    selected <- NA
    elapsed <- system.time({
      if (route == "lasso_cd") {
        m <- column_moments(x)
        design <- new(DesignCpp, x, m$mean, rep(1, p))
        z <- design$multiply_transpose(y - mean(y))
        fit <- dorvemat:::lasso_cd(design, z, n * lambda)
        selected <- sum(fit$beta != 0)
      } else {
        fit <- glmnet::glmnet(x, y, lambda = lambda, standardize = FALSE)
        selected <- sum(as.numeric(fit$beta) != 0)
      }
    })[["elapsed"]]
    c(size = size, above = status("VmHWM") - base, seconds = elapsed, selected = selected)
  }, args = list(kind = kind, route = route, n = n, p = p, signals = signals, lambda = lambda),
  env = c(callr::rcmd_safe_env(), MALLOC_MMAP_THRESHOLD_ = "131072"))
}

# λ at the scale of the package default: σ·sqrt(2 log p)·sqrt(2)·‖x_j‖/n,
# with σ = 1 and ‖x_j‖ ≈ sqrt(n)·sd(x_j).
sizes <- list(
  list(kind = "dense", n = 2000, p = 10000, signals = 5, sd = 1),
  list(kind = "sparse", n = 10000, p = 100000, signals = 10, sd = sqrt(0.005))
)

cat(sprintf("%-30s %8s %9s %11s %8s %9s %9s\n", "", "X (MB)", "selected", "above (MB)", "above/X", "seconds",
            "vs glmnet"))
for (s in sizes) {
  lambda <- sqrt(2 * log(s$p)) * sqrt(2) * s$sd / sqrt(s$n)
  rows <- list()
  for (route in c("glmnet", "lasso_cd")) {
    rows[[route]] <- measure(s$kind, route, s$n, s$p, s$signals, lambda)
  }
  for (route in names(rows)) {
    r <- rows[[route]]
    cat(sprintf("%-30s %8.1f %9d %11.1f %8.3f %9.2f %9.2f\n",
                sprintf("%s %d x %d, %s", s$kind, s$n, s$p, route), r[["size"]] / 2^20,
                as.integer(r[["selected"]]), r[["above"]] / 2^20, r[["above"]] / r[["size"]], r[["seconds"]],
                r[["seconds"]] / rows$glmnet[["seconds"]]))
  }
}
