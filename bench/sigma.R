# The default path, with sigma estimated, against one glmnet fit at the same
# lambda, in the same process: selective_lasso(x, y) and then
# glmnet(x, y, lambda = fit$lambda), both standardizing, three times over on
# the same data; the median of the per-pair ratios is reported, with the time
# of the same call given sigma (what the estimate adds is the difference).
#
#   n = 100 × 10, 1,000 × 100, 20,000 × 2,000 and 100,000 × 100, Gaussian
#   columns, five weak signals.
#
# Then the two routes to the least-squares residuals on their own, QR
# decomposition against conjugate gradients, across n·p², which sets where
# estimate_sigma() switches from one to the other; the last row has columns
# correlated at 0.9 with their neighbours (an autoregressive design), on
# which the conjugate gradients switch to block preconditioning.
#
#   Rscript bench/sigma.R            (both parts, about three minutes on two cores)
#   Rscript bench/sigma.R path       (the first part)
#   Rscript bench/sigma.R routes     (the second part)
library(dorvemat)

time_of <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  unname(system.time(eval(expr, env))["elapsed"])
}

make_data <- function(n, p, correlation = 0) {
  set.seed(2)
  x <- rnorm(n * p)
  dim(x) <- c(n, p)
  if (correlation != 0) for (j in seq_len(p)[-1]) x[, j] <- correlation * x[, j - 1] + sqrt(1 - correlation^2) * x[, j]
  list(x = x, y = drop(x[, 1:5] %*% c(0.05, -0.05, 0.04, 0.04, -0.03)) + rnorm(n))
}

path <- function() {
  # Load glmnet, Matrix and the package's code paths before timing them.
  invisible(glmnet::glmnet(matrix(rnorm(200), 20), rnorm(20), lambda = 0.1))
  invisible(suppressMessages(selective_lasso(matrix(rnorm(200), 20), rnorm(20), progress = FALSE)))
  cat("default path (sigma estimated) against one glmnet fit at its lambda, median of 3\n")
  for (size in list(c(100, 10), c(1000, 100), c(20000, 2000), c(1e5, 100))) {
    data <- make_data(size[1], size[2])
    x <- data$x
    y <- data$y
    # Small cases are timed over repeated calls, beyond the clock's millisecond.
    reps <- min(50, ceiling(1e6 / (size[1] * size[2])))
    runs <- matrix(NA_real_, 3, 5, dimnames = list(NULL, c("default", "given", "glmnet", "ratio", "added")))
    for (i in 1:3) {
      t_default <- time_of(for (r in seq_len(reps)) {
        fit <- suppressMessages(selective_lasso(x, y, seed = 1, progress = FALSE))
      }) / reps
      t_given <- time_of(for (r in seq_len(reps)) {
        suppressMessages(selective_lasso(x, y, sigma = fit$sigma, seed = 1, progress = FALSE))
      }) / reps
      t_glmnet <- time_of(for (r in seq_len(reps)) glmnet::glmnet(x, y, lambda = fit$lambda)) / reps
      runs[i, ] <- c(t_default, t_given, t_glmnet, t_default / t_glmnet, (t_default - t_given) / t_glmnet)
    }
    m <- apply(runs, 2, stats::median)
    # "sigma adds" is the time of the estimate in units of the glmnet fit.
    cat(sprintf("n %6d  p %5d  default %7.4f s  sigma given %7.4f s  glmnet %7.4f s  default/glmnet %5.2f  sigma adds %5.2f\n",
                size[1], size[2], m[["default"]], m[["given"]], m[["glmnet"]], m[["ratio"]], m[["added"]]))
    rm(x, y, data)
    invisible(gc())
  }
}

routes <- function() {
  ns <- asNamespace("dorvemat")
  cat("\nleast-squares residuals: QR decomposition against conjugate gradients, median of 3\n")
  for (size in list(c(100, 10), c(300, 30), c(1000, 100), c(20000, 100), c(5000, 300), c(1e5, 100),
                    c(5000, 1000, 0.9))) {
    n <- size[1]
    p <- size[2]
    data <- make_data(n, p, if (length(size) > 2) size[3] else 0)
    units <- ns$data_units(data$x, data$y, TRUE, paste0("X", seq_len(p)))
    col_ss <- n * (units$x_sd / units$x_scale)^2
    t_qr <- t_cg <- numeric(3)
    for (i in 1:3) {
      t_qr[i] <- time_of(qr_fit <- ns$least_squares_qr(units$design, units$y, rep(1, n)))
      t_cg[i] <- time_of(cg_fit <- ns$least_squares_cg(units$design, units$y, col_ss, rep(1, n)))
    }
    t_qr <- stats::median(t_qr)
    t_cg <- stats::median(t_cg)
    cat(sprintf("n %6d  p %4d  %s  n*p^2 %.0e  qr %7.4f s  cg %7.4f s (%3d steps%s)  qr/cg %5.1f  |rss ratio - 1| %.1e\n",
                n, p, if (length(size) > 2) sprintf("AR(%.1f)", size[3]) else "iid    ", n * p^2, t_qr, t_cg,
                cg_fit$steps, if (cg_fit$blocks) ", blocks" else "", t_qr / t_cg, abs(cg_fit$rss / qr_fit$rss - 1)))
  }
}

part <- commandArgs(trailingOnly = TRUE)
if (!length(part) || "path" %in% part) path()
if (!length(part) || "routes" %in% part) routes()
