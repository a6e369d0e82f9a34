# Compares the Gaussian tables of two builds of the package on a fixed set of
# configurations (sigma given and estimated, p > n, top-k screening, the full
# target with a contrast, contrasts, a sparse x, tau, bounds), each built
# into its own library. Prints, per configuration, the largest relative
# difference of the numeric columns of the table.
#
#   R CMD INSTALL -l /tmp/lib-a <tree a>; R CMD INSTALL -l /tmp/lib-b <tree b>
#   Rscript tools/compare-tables.R /tmp/lib-a /tmp/lib-b [ridge]
#
# With a ridge of about 1e-13 the comparison leaves out the ridge's own
# share of the refit targets, where builds that differ in it disagree.
args <- commandArgs(TRUE)
if (length(args) < 2) stop("usage: Rscript tools/compare-tables.R LIB_A LIB_B [ridge]")
ridge <- if (length(args) >= 3) as.numeric(args[3]) else 1e-6

tables_of <- function(lib, ridge) {
  callr::r(function(ridge) {
    library(dorvemat)
    set.seed(11)
    n <- 120
    p <- 40
    X <- matrix(rnorm(n * p), n)
    colnames(X) <- paste0("v", 1:p)
    y <- drop(X[, 1:4] %*% c(1, -0.8, 0.6, 0.5)) + rnorm(n)
    Xw <- matrix(rnorm(60 * 150), 60)
    colnames(Xw) <- paste0("w", 1:150)
    yw <- drop(Xw[, 1:3] %*% c(1.5, -1, 1)) + rnorm(60)
    Xs <- Matrix::rsparsematrix(200, 300, 0.05)
    ys <- as.numeric(Xs[, 1:3] %*% c(2, -2, 1.5)) + rnorm(200)
    fit <- function(...) selective_lasso(..., ridge = ridge, progress = FALSE)$table
    list(
      sigma_given = fit(X, y, sigma = 1, seed = 1),
      sigma_estimated = fit(X, y, seed = 2),
      wide = fit(Xw, yw, seed = 3),
      screen = fit(Xw, yw, seed = 4, screen = list(top_k = 2)),
      full = fit(X, y, seed = 5, target = "full", contrasts = list(d = c(v1 = 1, v2 = -1))),
      contrast = fit(X, y, seed = 6, contrasts = list(d = c(v1 = 1, v2 = 1))),
      sparse = fit(Xs, ys, seed = 7),
      tau = fit(X, y, seed = 8, tau = 1),
      bounds = fit(X, y, seed = 9, lower.limits = 0)
    )
  }, list(ridge = ridge), libpath = c(lib, .libPaths()))
}

a <- tables_of(args[1], ridge)
b <- tables_of(args[2], ridge)
for (name in names(a)) {
  x <- a[[name]]
  z <- b[[name]]
  if (!identical(x$variable, z$variable)) {
    cat(sprintf("%-16s the reported variables differ\n", name))
    next
  }
  numeric <- vapply(x, is.numeric, logical(1))
  rel <- mapply(function(u, v) max(c(0, abs(u - v) / pmax(abs(u), 1e-300)), na.rm = TRUE),
                x[numeric], z[numeric])
  cat(sprintf("%-16s %d rows, largest relative difference %.2e (%s)\n", name, nrow(x), max(rel),
              names(rel)[which.max(rel)]))
}
