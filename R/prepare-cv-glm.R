# Cross-validation of λ for the binomial and Poisson families on the
# randomized copy y' (see prepare-lambda.R for why a copy), by the package's
# compiled port of the path glmnet computes for a family object
# (src/glm_path.h): the same grid, iterates, early end and fold scores as
# cv.glmnet() given the family of the randomized deviance, so that the λ
# chosen for a seed is the one cv.glmnet chooses, at the cost of its
# compiled families rather than of its R-level IRLS.
#
#   path    on the rows of the full data or of a fold: the columns centred at
#           their weighted means and scaled by their weighted standard
#           deviations (constant columns left out), penalty factors scaled to
#           sum to p, bounds scaled with the columns; each path on its own
#           grid, 100 values from its λ_max down to λ_max·1e-4 (1e-2 when
#           n < p), ended early where the deviance explained stops growing;
#   start   the fitted means of the intercept-only GLM of y' (with the
#           offset), or of the GLM on the unpenalized columns where there are
#           such, as glmnet starts;
#   scores  the held-out rows' deviance (or squared or absolute error) at
#           each λ of the full path, a fold's fit at a λ between two of its
#           own interpolated linearly in λ (its last fit below its grid),
#           averaged in each fold with the prior
#           weights and over the folds with the folds' weights;
#   rule    lambda.min the largest λ of least mean score, lambda.1se the
#           largest λ within one standard error of it.
#
# The folds are independent fits and run through future.apply: nothing
# random is drawn in them, so every future plan gives the same λ.
cv_glm_lambda <- function(x, y, weights, offset, family, settings, foldid, type) {
  scores <- cv_glm_scores(x, y, weights, offset, family, settings, foldid, type)
  cv_rule(scores$lambda, scores$cvm, scores$cvsd)
}

# The full path's λ and the mean held-out score of each with its standard
# error.
cv_glm_scores <- function(x, y, weights, offset, family, settings, foldid, type) {
  n <- nrow(x)
  if (!is.double(x)) storage.mode(x) <- "double"
  if (is.null(weights)) weights <- rep(1, n)
  control <- glmnet::glmnet.control()
  control <- list(big = control$big, devmax = control$devmax, fdev = control$fdev, epsnr = control$epsnr,
                  mnlam = as.integer(control$mnlam), mxitnr = as.integer(control$mxitnr),
                  thresh = 1e-7, maxit = 100000L)
  path_of <- function(rows) {
    glm_path_rows(x, rows, y[rows], weights[rows], if (!is.null(offset)) offset[rows], family, settings, control)
  }
  folds <- seq_len(max(foldid))
  progress <- progressr::progressor(steps = length(folds) + 1)
  # Task 0 is the full data's path, whose λ the folds are scored at.
  paths <- future.apply::future_lapply(c(0L, folds), function(k) {
    fit <- path_of(which(foldid != k))
    progress()
    fit
  }, future.seed = NULL, future.packages = "dorvemat")
  for (message in unique(unlist(lapply(paths, `[[`, "warnings")))) warning(message, call. = FALSE)
  lambda <- paths[[1]]$lambda
  fits <- paths[-1]
  predicted <- matrix(NA_real_, n, length(lambda))
  for (k in folds) {
    held <- foldid == k
    predicted[held, ] <- glm_path_predict(fits[[k]], x[held, , drop = FALSE], lambda,
                                          if (!is.null(offset)) offset[held])
  }
  mu <- family$linkinv(predicted)
  raw <- switch(type, mse = (y - mu)^2, mae = abs(y - mu),
                deviance = family$dev.resids(array(y, dim(mu)), mu, 1))
  c(list(lambda = lambda), glm_cv_stats(raw, weights, foldid, n))
}

# One path (glmnet.path's preparation, then the native path): the rows of x,
# their response, prior weights and offset (NULL for none), over glmnet's
# grid with its early end. Returns the λ fitted, the intercepts a0 and slopes
# beta (p × λ) in x's units, and glmnet's warnings.
glm_path_rows <- function(x, rows, y, weights, offset, family, settings, control) {
  p <- ncol(x)
  nobs <- length(rows)
  has_offset <- !is.null(offset)
  if (!has_offset) offset <- numeric(nobs)
  pf <- settings$penalty_factor
  if (is.null(pf)) pf <- rep(1, p)
  exclude <- which(pf == Inf)
  moments <- glm_path_moments(x, rows, weights)
  sd <- sqrt(moments$variance)
  constant <- sd == 0
  if (!length(setdiff(which(!constant), exclude))) stop("All used predictors have zero variance", call. = FALSE)
  if (any(constant)) {
    exclude <- sort(unique(c(which(constant), exclude)))
    sd[constant] <- 1
  }
  pf[exclude] <- 1
  vp <- pmax(0, pf)
  if (max(vp) <= 0) stop("All penalty factors are <= 0", call. = FALSE)
  vp <- as.double(vp * p / sum(vp))
  limits <- function(value, default, big) {
    value <- if (is.null(value)) default else value
    value[value == default] <- big
    rep_len(value, p)
  }
  lower <- limits(settings$lower, -Inf, -control$big)
  upper <- limits(settings$upper, Inf, control$big)
  if (any(lower > 0)) stop("Lower limits should be non-positive", call. = FALSE)
  if (any(upper < 0)) stop("Upper limits should be non-negative", call. = FALSE)
  xm <- moments$mean
  xs <- if (isTRUE(settings$standardize)) sd else rep(1, p)
  ju <- rep(1L, p)
  ju[exclude] <- 0L
  w <- weights / sum(weights)
  unpenalized <- setdiff(which(vp == 0), exclude)
  x_unpenalized <- if (length(unpenalized)) {
    scale(x[rows, unpenalized, drop = FALSE], xm[unpenalized], xs[unpenalized])
  }
  grid_start <- glm_path_start(y, weights, offset, has_offset, family, x_unpenalized)
  start <- glm_path_start(y, w, offset, TRUE, family, x_unpenalized)
  path <- glm_path(x, rows, xm, xs, y, w, offset, family$family, settings$alpha, vp, ju, lower * xs,
                   upper * xs, 100L, if (nobs < p) 0.01 else 1e-4, grid_start$mu, start$mu,
                   sum(family$dev.resids(y, start$null_mu, w)), control)
  warnings <- path$warnings
  if (path$failed_at > 0) {
    warnings <- c(warnings, paste0("Convergence for ", path$failed_at, "th lambda value not reached after maxit=",
                                   as.numeric(control$maxit), " iterations; solutions for larger lambdas returned"))
  }
  if (!length(path$lambda)) stop("the path has no solution at its first lambda", call. = FALSE)
  beta <- path$beta / xs
  list(lambda = path$lambda, a0 = path$a0 - colSums(beta * xm), beta = beta, warnings = warnings)
}

# The fitted means a path starts from (glmnet's get_start): the weighted mean
# of y, or with an offset the intercept-only GLM's fit, or where columns are
# unpenalized the GLM on them; and the null model's means (the weighted mean
# or the intercept-only fit), whose deviance the path's deviance ratio
# divides by.
glm_path_start <- function(y, weights, offset, use_glm, family, x_unpenalized) {
  n <- length(y)
  mu <- if (use_glm) {
    suppressWarnings(stats::glm.fit(matrix(1, n, 1, dimnames = list(NULL, "(Intercept)")), y, weights = weights,
                                    offset = offset, family = family))$fitted.values
  } else {
    rep(stats::weighted.mean(y, weights), n)
  }
  null_mu <- unname(mu)
  if (!is.null(x_unpenalized)) {
    mu <- stats::glm.fit(cbind(1, x_unpenalized), y, weights = weights, offset = offset, family = family)$fitted.values
  }
  list(mu = unname(mu), null_mu = null_mu)
}

# The linear predictors of held-out rows at the λ of the full path, the
# fold's coefficients interpolated linearly in λ (glmnet's lambda.interp),
# which repeats the last fit for the λ below a path that ended early.
glm_path_predict <- function(fit, x, lambda, offset) {
  coef <- rbind(fit$a0, fit$beta)
  at <- lambda_interpolation(fit$lambda, lambda)
  coef <- coef[, at$left, drop = FALSE] %*% diag(at$frac, length(lambda)) +
    coef[, at$right, drop = FALSE] %*% diag(1 - at$frac, length(lambda))
  eta <- cbind(1, x) %*% coef
  if (!is.null(offset)) eta <- eta + offset
  eta
}

# glmnet's lambda.interp: the positions of the values s within the
# decreasing λ of a path, as left and right neighbours and the weight of the
# left one, in units of the fraction of the path's range of λ.
lambda_interpolation <- function(lambda, s) {
  if (length(lambda) == 1) {
    ones <- rep(1, length(s))
    return(list(left = ones, right = ones, frac = ones))
  }
  k <- length(lambda)
  sfrac <- (lambda[1] - s) / (lambda[1] - lambda[k])
  lambda <- (lambda[1] - lambda) / (lambda[1] - lambda[k])
  sfrac[sfrac < min(lambda)] <- min(lambda)
  sfrac[sfrac > max(lambda)] <- max(lambda)
  coord <- stats::approx(lambda, seq(lambda), sfrac)$y
  left <- floor(coord)
  right <- ceiling(coord)
  sfrac <- (sfrac - lambda[right]) / (lambda[left] - lambda[right])
  sfrac[left == right] <- 1
  sfrac[abs(lambda[left] - lambda[right]) < .Machine$double.eps] <- 1
  list(left = left, right = right, frac = sfrac)
}

# cv.glmnet's statistics of the held-out scores (cvcompute and cvstats):
# per fold the weighted mean of its rows' scores (infinite ones dropped),
# then the mean over the folds weighted by their total weight and its
# standard error. With fewer than 3 rows per fold the rows are not grouped:
# the mean and standard error are over the rows.
glm_cv_stats <- function(raw, weights, foldid, n) {
  nfolds <- max(foldid)
  if (n / nfolds < 3) {
    warning("Option grouped=FALSE enforced in cv.glmnet, since < 3 observations per fold", call. = FALSE)
    N <- n - colSums(is.na(raw))
  } else {
    raw[is.infinite(raw)] <- NA
    grouped <- matrix(NA_real_, nfolds, ncol(raw))
    for (k in seq_len(nfolds)) {
      rows <- foldid == k
      grouped[k, ] <- apply(raw[rows, , drop = FALSE], 2, stats::weighted.mean, w = weights[rows], na.rm = TRUE)
    }
    weights <- as.numeric(tapply(weights, foldid, sum))
    raw <- grouped
    N <- rep(nfolds, ncol(raw))
  }
  cvm <- apply(raw, 2, stats::weighted.mean, w = weights, na.rm = TRUE)
  cvsd <- sqrt(apply(sweep(raw, 2, cvm)^2, 2, stats::weighted.mean, w = weights, na.rm = TRUE) / (N - 1))
  list(cvm = cvm, cvsd = cvsd)
}
