# The implicitly centred and scaled design against the baselines it replaces,
# as ratios measured in one run:
#
# 1. time of one product Xd·v, Xdᵀ·u and of a Gram product Xdᵀ·Xd·v:
#    dense DesignCpp against base R on an explicitly centred and scaled copy;
#    sparse DesignCpp (centring included) against Matrix's products on the
#    uncentred dgCMatrix, since the centred matrix cannot be stored sparse;
#    and column_moments() against colMeans() + sweep() (dense) and
#    Matrix::colMeans() (sparse);
# 2. peak memory above the process that already holds X, each case in its own
#    R process (peak RSS, VmHWM, reset once X is built): building the design
#    with its moments, a Hessian and a covariance Gram operator and one product
#    with each, against the same set-up on explicit copies
#    (colMeans + sweep + new(LinearOp, Xc, w, d) twice), and one glmnet fit at
#    the same sizes for scale.
#
#   Rscript bench/design.R          (about two minutes on two cores)
suppressPackageStartupMessages({
  library(dorvemat)
  library(Matrix)
})

median_time <- function(f, reps = 5) {
  f()
  median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], numeric(1)))
}

row <- function(label, ours, base) {
  cat(sprintf("%-34s %9.1fms %9.1fms %8.2f\n", label, 1e3 * ours, 1e3 * base, ours / base))
}

cat("Time per call (median of 5)\n")
cat(sprintf("%-34s %11s %11s %8s\n", "", "DesignCpp", "baseline", "ratio"))

set.seed(1)
n <- 2000
p <- 10000
x <- rnorm(n * p)
dim(x) <- c(n, p)
v <- rnorm(p)
u <- rnorm(n)
m <- column_moments(x)
design <- new(DesignCpp, x, m$mean, m$sd)
gram <- design$gram(1, 0)
xd <- sweep(sweep(x, 2, m$mean), 2, m$sd, "/")
label <- sprintf("dense %d x %d", n, p)
row(paste(label, "Xd v"), median_time(function() design$multiply(v)), median_time(function() xd %*% v))
row(paste(label, "Xd'u"), median_time(function() design$multiply_transpose(u)),
    median_time(function() crossprod(xd, u)))
row(paste(label, "Xd'Xd v"), median_time(function() gram$multiply(v)),
    median_time(function() crossprod(xd, xd %*% v)))
row(paste(label, "moments"), median_time(function() column_moments(x)), median_time(function() {
  centre <- colMeans(x)
  sqrt(colMeans(sweep(x, 2, centre)^2))
}))
rm(x, xd, design, gram)
invisible(gc())

n <- 10000
p <- 100000
x <- rsparsematrix(n, p, density = 0.005)
v <- rnorm(p)
u <- rnorm(n)
m <- column_moments(x)
design <- new(DesignCpp, x, m$mean, ifelse(m$sd > 0, m$sd, 1))
gram <- design$gram(1, 0)
label <- sprintf("sparse %d x %d", n, p)
row(paste(label, "Xd v"), median_time(function() design$multiply(v)), median_time(function() x %*% v))
row(paste(label, "Xd'u"), median_time(function() design$multiply_transpose(u)),
    median_time(function() crossprod(x, u)))
row(paste(label, "Xd'Xd v"), median_time(function() gram$multiply(v)),
    median_time(function() crossprod(x, x %*% v)))
row(paste(label, "moments"), median_time(function() column_moments(x)), median_time(function() colMeans(x)))
rm(x, design, gram)
invisible(gc())

# One case in a fresh R process: builds X, resets the peak RSS, runs the
# route and returns the peak above the RSS that holds X, with the time. The
# child's malloc serves every block above 128 kB by its own mapping, returned
# on free, so freed memory is not counted twice nor reused unseen.
measure <- function(kind, route, n, p) {
  callr::r(function(kind, route, n, p) {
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
      x <- Matrix::rsparsematrix(n, p, density = 0.005)
    }
    y <- as.numeric(x[, 1:5] %*% rep(1, 5)) + rnorm(n)
    size <- as.numeric(object.size(x))
    invisible(gc(full = TRUE))
    writeLines("5", "/proc/self/clear_refs")
    base <- status("VmRSS")
    elapsed <- system.time({
      if (route == "design") {
        m <- column_moments(x)
        design <- new(DesignCpp, x, m$mean, ifelse(m$sd > 0, m$sd, 1))
        Q <- design$gram(1, 1e-3)
        Sigma <- design$gram(2, 0)
        z <- design$multiply_transpose(y)
        Q$multiply(z)
        Sigma$multiply(z)
      } else if (route == "copies") {
        centre <- colMeans(x)
        xc <- sweep(x, 2, centre)
        Q <- new(LinearOp, xc, rep(1, n), rep(1e-3, p))
        Sigma <- new(LinearOp, xc, rep(2, n), rep(0, p))
        z <- drop(crossprod(xc, y))
        Q$multiply(z)
        Sigma$multiply(z)
      } else {
        glmnet::glmnet(x, y, intercept = TRUE, standardize = TRUE, lambda = 0.1 * exp(seq(log(20), 0, length.out = 12)))
      }
    })[["elapsed"]]
    c(size = size, above = status("VmHWM") - base, seconds = elapsed)
  }, args = list(kind = kind, route = route, n = n, p = p),
  env = c(callr::rcmd_safe_env(), MALLOC_MMAP_THRESHOLD_ = "131072"))
}

cat("\nPeak memory above the data, own process per case\n")
cat(sprintf("%-44s %9s %11s %8s %9s\n", "", "X (MB)", "above (MB)", "above/X", "seconds"))
cases <- list(list("dense", "design", 2000, 10000), list("dense", "copies", 2000, 10000),
              list("dense", "glmnet", 2000, 10000), list("sparse", "design", 10000, 100000),
              list("sparse", "glmnet", 10000, 100000))
for (case in cases) {
  r <- do.call(measure, case)
  cat(sprintf("%-44s %9.1f %11.1f %8.2f %9.2f\n",
              sprintf("%s %d x %d, %s", case[[1]], case[[3]], case[[4]], case[[2]]),
              r[["size"]] / 2^20, r[["above"]] / 2^20, r[["above"]] / r[["size"]], r[["seconds"]]))
}
