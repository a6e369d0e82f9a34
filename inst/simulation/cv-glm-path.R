# Check of the compiled binomial and Poisson cross-validation path against
# cv.glmnet given the family object of the randomized deviance, on the same
# randomized copy y' and folds, over a sweep of ordinary cases (sizes,
# balance, correlation, weights, offsets, elastic net, penalty factors,
# bounds, measures, seeds). For each case a selective_lasso() fit with
# lambda = "lambda.min" is started; at its cross-validation both routes are
# run on the arguments the fit hands over, and the fit is stopped there.
# Prints per case whether lambda.min and lambda.1se are the same grid values
# and the largest relative difference of the mean scores (cvm).
#
# Run after installing the package: Rscript inst/simulation/cv-glm-path.R [cases, e.g. 1:20] [out.csv]
library(dorvemat)

args <- commandArgs(trailingOnly = TRUE)
ns <- asNamespace("dorvemat")
ours_scores <- get("cv_glm_scores", ns)

# cv.glmnet exactly as the package calls it on this route's arguments.
theirs_of <- function(x, y, weights, offset, family, settings, foldid, type) {
  args <- list(x = x, weights = if (all(weights == 1)) NULL else weights, alpha = settings$alpha,
               standardize = settings$standardize, penalty.factor = settings$penalty_factor,
               lower.limits = settings$lower, upper.limits = settings$upper, foldid = foldid,
               type.measure = type, y = y, family = family, offset = offset)
  withCallingHandlers(do.call(glmnet::cv.glmnet, args), warning = function(w) invokeRestart("muffleWarning"))
}

compare_case <- function(case) {
  set.seed(case$seed)
  n <- case$n
  p <- case$p
  z <- matrix(rnorm(n * p), n, p)
  x <- if (case$rho > 0) sqrt(1 - case$rho) * z + sqrt(case$rho) * rnorm(n) else z
  s <- min(5, p)
  eta <- case$intercept + drop(x[, seq_len(s)] %*% rep(case$signal, s))
  offset <- if (case$offset) rnorm(n, sd = 0.3) else NULL
  if (!is.null(offset)) eta <- eta + offset
  y <- if (case$family == "binomial") rbinom(n, 1, plogis(eta)) else rpois(n, exp(eta))
  weights <- switch(case$weights, none = NULL, whole = sample(1:3, n, replace = TRUE), real = runif(n, 0.5, 2))
  pf <- if (case$pf) c(0.5, 2, rep(1, p - 2)) else NULL
  lower <- if (case$bounds) c(0, rep(-Inf, p - 1)) else -Inf
  upper <- if (case$bounds) c(Inf, 0.4, rep(Inf, p - 2)) else Inf
  if (case$special) {
    # An unpenalized column, a rare binary one (constant in some folds) and
    # a coefficient held at or below 0.
    x[, p] <- c(1, 1, 1, rep(0, n - 3))
    pf <- c(1, 0, rep(1, p - 2))
    upper <- c(Inf, Inf, 0, rep(Inf, p - 3))
  }
  result <- NULL
  check <- function(x, y, weights, offset, family, settings, foldid, type) {
    ours <- suppressWarnings(tryCatch(ours_scores(x, y, weights, offset, family, settings, foldid, type),
                                      error = function(e) conditionMessage(e)))
    theirs <- tryCatch(theirs_of(x, y, weights, offset, family, settings, foldid, type),
                       error = function(e) conditionMessage(e))
    result <<- list(ours = ours, theirs = theirs)
    stop("checked")
  }
  unlockBinding("cv_glm_scores", ns)
  assign("cv_glm_scores", check, envir = ns)
  on.exit({
    assign("cv_glm_scores", ours_scores, envir = ns)
    lockBinding("cv_glm_scores", ns)
  })
  try(suppressMessages(suppressWarnings(selective_lasso(
    x, y, family = case$family, lambda = "lambda.min", nfolds = case$nfolds, alpha = case$alpha,
    penalty.factor = pf, lower.limits = lower, upper.limits = upper, weights = weights, offset = offset,
    type.measure = case$type, seed = case$seed, progress = FALSE))), silent = TRUE)
  if (is.null(result)) return(data.frame(same = NA, note = "no cross-validation reached"))
  ours <- result$ours
  theirs <- result$theirs
  if (is.character(ours) || is.character(theirs)) {
    return(data.frame(same = identical(is.character(ours), is.character(theirs)), lambda_min = NA,
                      lambda_1se = NA, nlambda = NA, cvm_rel = NA,
                      note = paste("errors:", if (is.character(ours)) ours else "-", "/",
                                   if (is.character(theirs)) theirs else "-")))
  }
  rule <- get("cv_rule", ns)(ours$lambda, ours$cvm, ours$cvsd)
  k <- min(length(ours$lambda), length(theirs$lambda))
  rel <- max(abs(ours$cvm[seq_len(k)] - theirs$cvm[seq_len(k)]) / pmax(abs(theirs$cvm[seq_len(k)]), 1e-300))
  same_min <- isTRUE(all.equal(rule[["lambda.min"]], theirs$lambda.min, tolerance = 1e-10))
  same_1se <- isTRUE(all.equal(rule[["lambda.1se"]], theirs$lambda.1se, tolerance = 1e-10))
  data.frame(same = same_min && same_1se && length(ours$lambda) == length(theirs$lambda),
             lambda_min = same_min, lambda_1se = same_1se,
             nlambda = paste(length(ours$lambda), length(theirs$lambda), sep = "/"),
             cvm_rel = signif(rel, 3), note = "")
}

set.seed(20261218)
grid <- list()
sizes <- list(c(50, 5), c(80, 10), c(100, 20), c(150, 40), c(200, 8), c(300, 60), c(500, 30),
              c(60, 100), c(120, 200), c(1000, 50), c(2000, 100), c(1000, 200), c(5000, 500))
i <- 0
for (family in c("binomial", "poisson")) {
  for (size in sizes) {
    for (variant in 1:3) {
      i <- i + 1
      grid[[i]] <- data.frame(
        id = i, family = family, n = size[1], p = size[2], seed = 100 + i,
        signal = c(0.3, 0.6, 0.15)[variant],
        intercept = if (family == "binomial") c(0, -2, 1)[variant] else c(0, 1, -0.5)[variant],
        rho = c(0, 0.5, 0.2)[variant],
        weights = c("none", "whole", "real")[(i %% 3) + 1],
        offset = variant == 2, alpha = c(1, 1, 0.5)[variant], pf = variant == 3,
        bounds = (i %% 4) == 0, nfolds = c(10, 5, 3)[variant],
        type = c("default", "default", c("mse", "mae")[(i %% 2) + 1])[variant])
    }
  }
}
for (family in c("binomial", "poisson")) {
  for (size in sizes[c(1, 3, 5, 7, 10)]) {
    i <- i + 1
    grid[[i]] <- data.frame(id = i, family = family, n = size[1], p = size[2], seed = 100 + i, signal = 0.4,
                            intercept = 0, rho = 0.3, weights = c("none", "whole", "real")[(i %% 3) + 1],
                            offset = (i %% 2) == 0, alpha = 1, pf = FALSE, bounds = FALSE, nfolds = 5,
                            type = "default", special = TRUE)
  }
}
grid <- do.call(rbind, lapply(grid, function(case) {
  if (is.null(case$special)) case$special <- FALSE
  case
}))
if (length(args) && nzchar(args[1])) grid <- grid[eval(parse(text = args[1])), ]
rows <- list()
for (r in seq_len(nrow(grid))) {
  case <- grid[r, ]
  t <- system.time(out <- compare_case(case))[["elapsed"]]
  rows[[r]] <- cbind(case[, c("id", "family", "n", "p", "weights", "offset", "alpha", "pf", "bounds", "type",
                              "special")],
                     out, seconds = round(t, 1))
  print(rows[[r]], row.names = FALSE)
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
cat("cases:", nrow(table), " same lambda:", sum(table$same, na.rm = TRUE), " max cvm_rel:",
    max(table$cvm_rel, na.rm = TRUE), "\n")
if (length(args) > 1) utils::write.csv(table, args[2], row.names = FALSE)
