# Benchmark of the cross-validated lambda: a selective_lasso() fit with
# lambda = "lambda.1se" (the second randomized copy, the path of every fold
# and of the full data, the fit and its inference at the lambda chosen)
# against one cv.glmnet() of the same family, data and folds, for the
# gaussian, binomial, poisson and Cox families at 1000 x 200 and 5000 x 500
# (Gaussian columns, five signals, 10 folds). Prints the processor and
# elapsed seconds of both and their ratio.
# Run after installing the package:
#   Rscript bench/cv.R [sizes, e.g. 1 for 1000 x 200 only] [families, e.g. binomial,poisson]
library(dorvemat)

time_of <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  t <- system.time(eval(expr, env))
  c(elapsed = unname(t["elapsed"]), cpu = unname(t["user.self"] + t["sys.self"]))
}

args <- commandArgs(trailingOnly = TRUE)
sizes <- list(c(1000, 200), c(5000, 500))
if (length(args)) sizes <- sizes[as.integer(strsplit(args[1], ",")[[1]])]
families <- c("gaussian", "binomial", "poisson", "cox")
if (length(args) > 1) families <- intersect(families, strsplit(args[2], ",")[[1]])

# Load glmnet, survival and the package's code paths (and future's) before
# timing them.
warm_x <- matrix(rnorm(400), 40)
invisible(glmnet::cv.glmnet(warm_x, rep(0:1, 20), family = "binomial", nfolds = 3))
invisible(suppressMessages(selective_lasso(warm_x, rep(0:1, 20), family = "binomial", lambda = "lambda.1se",
                                           nfolds = 3, seed = 1, progress = FALSE)))

response <- function(family, eta) {
  n <- length(eta)
  switch(family,
    gaussian = eta + rnorm(n),
    binomial = rbinom(n, 1, plogis(eta)),
    poisson = rpois(n, exp(eta)),
    cox = {
      time <- rexp(n, exp(eta))
      censor <- rexp(n, 0.3)
      survival::Surv(pmin(time, censor), as.numeric(time <= censor))
    })
}

rows <- list()
for (size in sizes) {
  n <- size[1]
  p <- size[2]
  set.seed(1)
  X <- matrix(rnorm(n * p), n, p)
  eta <- drop(X[, 1:5] %*% rep(0.3, 5))
  foldid <- sample(rep_len(1:10, n))
  for (family in c("gaussian", "binomial", "poisson", "cox")) {
    # Every family's response is drawn, so that each case's data are the
    # same whichever families are timed.
    y <- response(family, eta)
    if (!family %in% families) next
    glmnet_time <- time_of(glmnet::cv.glmnet(X, y, family = family, foldid = foldid))
    ours <- time_of(fit <- suppressMessages(selective_lasso(X, y, family = family, lambda = "lambda.1se",
                                                            foldid = foldid, seed = 1, progress = FALSE)))
    rows[[length(rows) + 1]] <- data.frame(
      family = family, n = n, p = p, lambda = signif(fit$lambda, 4),
      cv_glmnet_cpu = round(glmnet_time[["cpu"]], 2), fit_cpu = round(ours[["cpu"]], 2),
      ratio_cpu = round(ours[["cpu"]] / glmnet_time[["cpu"]], 2),
      ratio_elapsed = round(ours[["elapsed"]] / glmnet_time[["elapsed"]], 2))
    print(rows[[length(rows)]], row.names = FALSE)
  }
}
print(do.call(rbind, rows), row.names = FALSE)
