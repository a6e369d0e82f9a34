# The default path of binomial and Poisson fits against one glmnet() fit of
# the same family at the same lambda, run in the same process, on the three
# shapes a genomic or text study meets: tall (20,000 x 2,000), wide
# (2,000 x 10,000) and sparse (10^4 x 10^5, 0.2% non-zero). Prints one row per
# case: the whole selective call, glmnet's fit, their ratio, the number of
# targets and the proximal Newton steps. Aim: ratio within 2.
# Run after installing the package: Rscript bench/glm-scale.R [case ...]
suppressPackageStartupMessages(library(dorvemat))
args <- commandArgs(TRUE)

elapsed <- function(expr) {
  start <- proc.time()[[3]]
  force(expr)
  proc.time()[[3]] - start
}

# Warm both routes, so that no timed call pays for loading a namespace.
invisible(glmnet::glmnet(matrix(rnorm(40), 20), rep(0:1, 10), family = "binomial", lambda = 0.1))
invisible(suppressMessages(selective_lasso(matrix(rnorm(400), 40), rep(0:1, 20), family = "binomial",
                                           seed = 1, progress = FALSE)))

make_case <- function(shape, family) {
  set.seed(1)
  dims <- switch(shape, tall = c(20000, 2000), wide = c(2000, 10000), sparse = c(10000, 100000))
  n <- dims[1]
  p <- dims[2]
  X <- if (shape == "sparse") Matrix::rsparsematrix(n, p, 0.002, rand.x = function(k) rnorm(k)) else
    matrix(rnorm(n * p), n)
  beta <- c(0.4, -0.4, 0.3, 0.3, -0.3, rep(0, p - 5))
  if (shape == "sparse") beta[1:5] <- beta[1:5] * (if (family == "binomial") 20 else 5)
  eta <- as.numeric(X %*% beta)
  y <- if (family == "binomial") rbinom(n, 1, plogis(eta)) else rpois(n, exp(0.5 + eta))
  list(X = X, y = y)
}

cases <- expand.grid(shape = c("tall", "wide", "sparse"), family = c("binomial", "poisson"),
                     stringsAsFactors = FALSE)
if (length(args)) cases <- cases[cases$shape %in% args | cases$family %in% args, ]
rows <- list()
for (k in seq_len(nrow(cases))) {
  data <- make_case(cases$shape[k], cases$family[k])
  ours <- elapsed(fit <- suppressMessages(selective_lasso(data$X, data$y, family = cases$family[k],
                                                          seed = 2, progress = FALSE)))
  theirs <- elapsed(glmnet::glmnet(data$X, data$y, family = cases$family[k], lambda = fit$lambda))
  rows[[k]] <- data.frame(shape = cases$shape[k], family = cases$family[k], n = nrow(data$X),
                          p = ncol(data$X), selective = ours, glmnet = theirs, ratio = ours / theirs,
                          targets = nrow(fit$table), newton = fit$solver$iterations)
  print(rows[[k]], digits = 3, row.names = FALSE)
  rm(data)
  gc()
}
cat("\n")
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
