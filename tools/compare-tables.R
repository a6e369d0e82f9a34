# Compares the tables of two builds of the package on a fixed set of
# configurations of every response family, each build installed into its
# own library. Prints, per configuration, the largest relative difference of
# the numeric columns of the table, and at the end the largest of all.
#
#   gaussian  sigma given and estimated, p > n, top-k screening, the full
#             target with a contrast, contrasts, a sparse x, tau, bounds;
#   binomial  plain, with weights and an offset, screened;
#   poisson   with an offset, and with the dispersion estimated;
#   cox       with weights (and an offset);
#   elastic net (alpha < 1) for the gaussian, binomial and poisson families;
#   cross-validated lambda for the gaussian and binomial families.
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
    # Responses of the other families on a design of n = 300.
    Xg <- matrix(rnorm(300 * 30), 300)
    colnames(Xg) <- paste0("g", 1:30)
    eta <- drop(Xg[, 1:3] %*% c(0.9, -0.7, 0.5))
    yb <- rbinom(300, 1, plogis(eta))
    off <- rnorm(300, sd = 0.3)
    vb <- runif(300, 0.5, 2)
    yp <- rpois(300, exp(0.3 + 0.5 * eta + off))
    yq <- rnbinom(300, mu = exp(0.3 + 0.5 * eta), size = 2)
    event <- rexp(300, exp(eta))
    censor <- rexp(300, 0.3)
    time <- round(pmin(event, censor), 1) + 0.1
    status <- as.numeric(event <= censor)
    surv <- cbind(time = time, status = status)
    fit <- function(...) selective_lasso(..., ridge = ridge, progress = FALSE)$table
    # Breslow's ties, the only handling of builds before ties could be chosen.
    breslow <- if ("ties" %in% names(formals(selective_lasso))) list(ties = "breslow")
    fit_cox <- function(...) do.call(fit, c(list(...), breslow))
    list(
      sigma_given = fit(X, y, sigma = 1, seed = 1),
      sigma_estimated = fit(X, y, seed = 2),
      wide = fit(Xw, yw, seed = 3),
      screen = fit(Xw, yw, seed = 4, screen = list(top_k = 2)),
      full = fit(X, y, seed = 5, target = "full", combinations = list(d = c(v1 = 1, v2 = -1))),
      contrast = fit(X, y, seed = 6, combinations = list(d = c(v1 = 1, v2 = 1))),
      sparse = fit(Xs, ys, seed = 7),
      tau = fit(X, y, seed = 8, tau = 1),
      bounds = fit(X, y, seed = 9, lower.limits = 0),
      gaussian_weighted = fit(X, y, seed = 10, weights = runif(n, 0.5, 2), offset = rnorm(n)),
      binomial = fit(Xg, yb, family = "binomial", seed = 11),
      binomial_weighted = fit(Xg, yb, family = "binomial", seed = 12, weights = vb, offset = off),
      binomial_screen = fit(Xg, yb, family = "binomial", seed = 13, screen = list(top_k = 2),
                            combinations = list(d = c(g1 = 1, g2 = 1))),
      poisson_offset = fit(Xg, yp, family = "poisson", seed = 14, offset = off),
      poisson_dispersion = fit(Xg, yq, family = "poisson", seed = 15, dispersion = "estimated"),
      cox_weighted = fit_cox(Xg, surv, family = "cox", seed = 16, weights = vb),
      cox_offset = fit_cox(Xg, surv, family = "cox", seed = 17, offset = off, screen = list(top_k = 1)),
      enet_gaussian = fit(X, y, seed = 18, alpha = 0.5),
      enet_binomial = fit(Xg, yb, family = "binomial", seed = 19, alpha = 0.5),
      enet_poisson = fit(Xg, yp, family = "poisson", seed = 20, alpha = 0.3, offset = off),
      cv_gaussian = fit(X, y, seed = 21, lambda = "lambda.1se", nfolds = 5),
      cv_binomial = fit(Xg, yb, family = "binomial", seed = 22, lambda = "lambda.min", nfolds = 5)
    )
  }, list(ridge = ridge), libpath = c(lib, .libPaths()))
}

a <- tables_of(args[1], ridge)
b <- tables_of(args[2], ridge)
worst <- 0
for (name in names(a)) {
  x <- a[[name]]
  z <- b[[name]]
  if (!identical(x$variable, z$variable)) {
    cat(sprintf("%-20s the reported variables differ\n", name))
    worst <- Inf
    next
  }
  numeric <- vapply(x, is.numeric, logical(1))
  # Equal values (infinite degrees of freedom, NA in both) differ by 0; an
  # NA on one side only by Inf.
  rel <- mapply(function(u, v) {
    if (any(is.na(u) != is.na(v))) return(Inf)
    same <- is.na(u) | u == v
    max(c(0, abs(u - v)[!same] / pmax(abs(u[!same]), 1e-300)))
  }, x[numeric], z[numeric])
  worst <- max(worst, rel)
  cat(sprintf("%-20s %2d rows, largest relative difference %.2e (%s)\n", name, nrow(x), max(rel),
              names(rel)[which.max(rel)]))
}
cat(sprintf("largest relative difference over all configurations: %.2e\n", worst))
