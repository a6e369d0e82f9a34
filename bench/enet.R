# The elastic net against the lasso, each against one glmnet() fit of the
# same family, alpha and lambda, run in the same process: the whole selective
# call over glmnet's fit, for alpha = 1 (the lasso) and alpha = 0.5, on
# designs with AR(1) correlation 0.9 between neighbouring columns (tall:
# 5,000 x 1,000; wide: 1,000 x 5,000), Gaussian and binomial responses, the
# package's default lambda for each alpha. The linear model is run with σ
# estimated (the default: least squares by conjugate gradients on the Gram
# operator, which on this ill-conditioned design is most of the fit and
# does not depend on alpha) and with σ given, which leaves the path that the
# penalty changes. Each time is the median of five runs, in processor
# seconds (user + system, the steadier measure on a shared machine). Aim:
# the elastic net's ratio within the lasso's.
# Run after installing the package: Rscript bench/enet.R [tall|wide|gaussian|binomial ...]
suppressPackageStartupMessages(library(dorvemat))
args <- commandArgs(TRUE)

cpu_of <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  runs <- replicate(5, {
    t <- system.time(eval(expr, env))
    unname(t["user.self"] + t["sys.self"])
  })
  stats::median(runs)
}

# Warm both routes, so that no timed call pays for loading a namespace.
invisible(glmnet::glmnet(matrix(rnorm(40), 20), rep(0:1, 10), family = "binomial", alpha = 0.5, lambda = 0.1))
invisible(suppressMessages(selective_lasso(matrix(rnorm(400), 40), rep(0:1, 20), family = "binomial",
                                           alpha = 0.5, seed = 1, progress = FALSE)))

make_case <- function(shape, family, rho = 0.9) {
  set.seed(1)
  dims <- switch(shape, tall = c(5000, 1000), wide = c(1000, 5000))
  n <- dims[1]
  p <- dims[2]
  X <- matrix(rnorm(n * p), n, p)
  for (j in seq_len(p)[-1]) X[, j] <- rho * X[, j - 1] + sqrt(1 - rho^2) * X[, j]
  beta <- numeric(p)
  beta[c(10, 50, 90, 130, 170)] <- c(0.4, -0.4, 0.3, 0.3, -0.3)
  eta <- drop(X %*% beta)
  y <- if (family == "binomial") rbinom(n, 1, plogis(eta)) else eta + rnorm(n)
  list(X = X, y = y)
}

cases <- expand.grid(alpha = c(1, 0.5), family = c("gaussian", "binomial"), sigma = c("estimated", "given"),
                     shape = c("tall", "wide"), stringsAsFactors = FALSE)
cases <- cases[cases$family == "gaussian" | cases$sigma == "estimated", ]
if (length(args)) cases <- cases[cases$shape %in% args | cases$family %in% args, ]
rows <- list()
data <- NULL
for (k in seq_len(nrow(cases))) {
  key <- paste(cases$shape[k], cases$family[k])
  if (is.null(data) || !identical(data$key, key)) {
    data <- c(make_case(cases$shape[k], cases$family[k]), key = key)
    gc()
  }
  family <- cases$family[k]
  alpha <- cases$alpha[k]
  sigma <- if (cases$sigma[k] == "given") 1
  fit <- suppressMessages(selective_lasso(data$X, data$y, family = family, alpha = alpha, sigma = sigma,
                                          seed = 2, progress = FALSE))
  ours <- cpu_of(suppressMessages(selective_lasso(data$X, data$y, family = family, alpha = alpha,
                                                  sigma = sigma, seed = 2, progress = FALSE)))
  theirs <- cpu_of(glmnet::glmnet(data$X, data$y, family = family, alpha = alpha, lambda = fit$lambda))
  rows[[k]] <- data.frame(shape = cases$shape[k], family = family,
                          sigma = if (family == "gaussian") cases$sigma[k] else "-", alpha = alpha, n = nrow(data$X),
                          p = ncol(data$X), lambda = signif(fit$lambda, 3), selective = ours, glmnet = theirs,
                          ratio = ours / theirs, targets = nrow(fit$table), newton = fit$solver$iterations)
  print(rows[[k]], digits = 3, row.names = FALSE)
}
cat("\n")
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
