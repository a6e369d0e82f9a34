# Cross-validation of λ for a loss without a glmnet family, Cox's, on the
# randomized copy (see prepare-lambda.R for why a copy and not y or y*), by
# the package's own warm-started path over glmnet's grid of λ.
#
# The penalized problem at λ is glmnet's, in the design standardized by
# the weighted means and standard deviations of the rows it is fitted on:
#
#   minimise  Ψ(η)/Σv + λ·Σ_j D_j·(α|β̃_j| + (1 − α)β̃_j²/2),   η = o + X̃β̃,
#
# with D the penalty factors scaled to sum to p (as glmnet scales them) and
# Ψ the randomized loss Ψ(η) = L(η) − Σ v·s∘η (s = ξ'/v, L the partial
# likelihood), its linear term the randomization's −ξ'ᵀX̃β of the fit's own
# problem, read on the training rows' centred design. Each λ is solved from
# the solution at the previous λ to the KKT conditions: where the family
# has a compiled path (Cox's, src/cox_path.h), the whole path in one call,
# by exact proximal Newton steps on a working set of columns; from a λ where
# those fail, and for a family without one, a λ at a time by proximal Newton
# steps on the diagonal of the Hessian (compiled, or cv_solve()'s in R),
# each step a weighted lasso by the package's coordinate descent. The
# optimum is the same whichever route reaches it. The grid, the early end
# of the full-data path, the fold scores and the rules are cv.glmnet's, so
# that without randomization and without ties (where Breslow's partial
# likelihood is glmnet's) the λ chosen is the one cv.glmnet chooses for the
# same folds.
#
#   grid    λ_max = max_j |x̃_jᵀ∇Ψ(o)|/(Σv·D_j)/max(α, 0.001), then 100 values
#           down to λ_max·1e-4 (1e-2 when n < p) on a log scale;
#   end     the full-data path stops, as glmnet's does, once its fraction of
#           the null loss explained, 1 − Ψ/Ψ(o), passes 0.999 or gains less
#           than 1e-5 a step, from the fifth λ on; a λ where the loss runs
#           off ends it as well. The folds are fitted over the whole
#           remaining grid (a fold's path that ends early repeats its last
#           fit).
#   scores  the held-out part of the loss as cv.glmnet's grouped Cox deviance
#           takes it, 2[Ψ_all(η̂₋ₖ) − Ψ₋ₖ(η̂₋ₖ)] per unit of the weight of the
#           fold's events: the fold's own partial likelihood given the
#           others' fit.
#   rule    lambda.min the largest λ of least mean score, lambda.1se the
#           largest λ whose mean score is within one standard error of it.
#
# The folds are independent fits and run through future.apply: under any
# future plan the answer is the same, since nothing random is drawn in them.
cv_path_lambda <- function(units, settings, spec, foldid, rule) {
  family <- settings$family
  n <- length(units$weights)
  v <- units$weights
  p <- ncol(units$x)
  pf <- settings$penalty_factor
  if (is.null(pf)) pf <- rep(1, p)
  pf <- pf * p / sum(pf)
  loss <- cv_loss(family, spec, units)
  type <- cv_measure(rule, spec)
  control <- glmnet::glmnet.control()
  box <- list(lower = rep_len(if (is.null(settings$lower)) -Inf else settings$lower, p),
              upper = rep_len(if (is.null(settings$upper)) Inf else settings$upper, p))
  path_of <- function(rows, lambda) {
    cv_path(units$x[rows, , drop = FALSE], loss$subset(rows), v[rows], spec$offset_rows(rows), settings$alpha,
            pf, settings$standardize, box, lambda, loss, control)
  }
  full <- path_of(seq_len(n), NULL)
  lambda <- full$lambda
  folds <- seq_len(max(foldid))
  progress <- progressr::progressor(steps = length(folds))
  fits <- future.apply::future_lapply(folds, function(k) {
    fit <- path_of(which(foldid != k), lambda)
    progress()
    fit
  }, future.seed = NULL, future.packages = "dorvemat")
  scores <- cv_scores(fits, foldid, units, spec, loss, type, lambda)
  cv_rule(lambda, scores$cvm, scores$cvsd)
}

# The score of the folds: the deviance by default; the squared or absolute
# error need a mean, which a loss given by its linear term (Cox's) has not.
cv_measure <- function(rule, spec) {
  type <- if (is.null(rule$type.measure) || rule$type.measure == "default") "deviance" else rule$type.measure
  if (type != "deviance" && !is.null(spec$linear)) {
    arg_error("`type.measure = \"", type, "\"` needs fitted means, which a Cox fit does not have; use ",
              "\"deviance\" (the default)")
  }
  type
}

# glmnet's 1se rule (getOptcv.glmnet): the largest λ of least mean score,
# and the largest whose mean score is within the standard error of it.
cv_rule <- function(lambda, cvm, cvsd) {
  keep <- !is.na(cvsd)
  lambda <- lambda[keep]
  cvm <- cvm[keep]
  cvsd <- cvsd[keep]
  lambda_min <- max(lambda[cvm <= min(cvm)])
  i <- match(lambda_min, lambda)
  c(lambda.min = lambda_min, lambda.1se = max(lambda[cvm <= cvm[i] + cvsd[i]]))
}

# The held-out scores of each λ from the fold fits (cv.glmnet's grouped Cox
# deviance and cvstats): the fold's share of the loss of all the rows at
# its fit's η.
cv_scores <- function(fits, foldid, units, spec, loss, type, lambda) {
  v <- units$weights
  n <- length(v)
  nlambda <- length(lambda)
  raw <- t(vapply(seq_along(fits), function(k) {
    fit <- fits[[k]]
    held <- foldid == k
    eta_all <- cv_predict(fit, units$x, spec$offset_rows(seq_len(n)), nlambda)
    all_loss <- loss$values(loss$subset(seq_len(n)), eta_all, v)
    train_loss <- loss$values(loss$subset(which(!held)), eta_all[!held, , drop = FALSE], v[!held])
    2 * (all_loss - train_loss) / sum(loss$event_weights[held])
  }, numeric(nlambda)))
  weights <- as.numeric(tapply(loss$event_weights, foldid, sum))
  grouped_n <- length(fits)
  raw <- matrix(raw, ncol = nlambda)
  cvm <- apply(raw, 2, stats::weighted.mean, w = weights, na.rm = TRUE)
  cvsd <- sqrt(apply(sweep(raw, 2, cvm)^2, 2, stats::weighted.mean, w = weights, na.rm = TRUE) /
                 (grouped_n - 1))
  list(cvm = cvm, cvsd = cvsd)
}

# The linear predictors of rows of x (columns: the λ of the grid) from a
# path; a path that ended early repeats its last fit for the smaller λ.
cv_predict <- function(fit, x, offset, nlambda) {
  eta <- as.matrix(x %*% fit$beta) + rep(fit$a0, each = nrow(x)) + offset
  k <- ncol(eta)
  if (k < nlambda) eta <- cbind(eta, matrix(eta[, k], nrow(eta), nlambda - k))
  eta
}

# The randomized loss for the path and the scores: its value and
# derivatives in η (the partial likelihood less the linear term of s) and
# its value at each column of a matrix of η.
cv_loss <- function(family, spec, units) {
  linear <- spec$linear
  y <- units$y
  ties <- attr(y, "ties")
  rows_of <- function(rows) {
    out <- y[rows, , drop = FALSE]
    attr(out, "ties") <- ties
    out
  }
  list(subset = function(rows) list(y = rows_of(rows), linear = linear[rows]),
       evaluate = function(data, eta, w) {
         f <- family$evaluate(data$y, eta, w)
         f$value <- f$value - sum(w * data$linear * eta)
         f$derivatives$gradient <- f$derivatives$gradient - w * data$linear
         f
       },
       values = function(data, eta, w) {
         apply(eta, 2, function(e) family$nll(data$y, e, w) - sum(w * data$linear * e))
       },
       family = family,
       # A fold's score is per unit of its events' weight, as cv.glmnet's.
       event_weights = units$weights * y[, "status"])
}

# The warm-started path on the rows given (x, the loss's data, weights v,
# offset), over `lambda` or, when NULL, over glmnet's grid with glmnet's
# early end. Returns the λ fitted and the fits in the user's units: the
# constants a0 that the centring of x adds and the coefficients beta (p × λ).
cv_path <- function(x, data, v, offset, alpha, pf, standardize, box, lambda, loss, control) {
  n <- nrow(x)
  p <- ncol(x)
  total <- sum(v)
  moments <- weighted_moments(x, v, column_moments(x))
  xm <- moments$mean
  xs <- if (standardize) moments$sd else rep(1, p)
  xs[xs == 0] <- 1
  design <- new(DesignCpp, x, xm, xs)
  null <- loss$evaluate(data, offset, v)
  own_grid <- is.null(lambda)
  if (own_grid) {
    score <- abs(design$multiply_transpose(null$derivatives$gradient)) / total
    lambda_max <- max((score / ifelse(pf > 0, pf, 1))[pf > 0]) / max(alpha, 0.001)
    ratio <- if (n < p) 0.01 else 1e-4
    lambda <- exp(seq(log(lambda_max), log(lambda_max * ratio), length.out = 100))
  }
  null_loss <- null$value
  native <- if (!is.null(loss$family$proximal_newton)) {
    list(family = loss$family, design = design, y = data$y, weights = v, offset = offset,
         omega = if (is.null(data$linear)) numeric(p) else design$multiply_transpose(v * data$linear))
  }
  lower <- box$lower * xs
  upper <- box$upper * xs
  beta <- numeric(p)
  nlambda <- length(lambda)
  B <- matrix(0, p, nlambda)
  ratio_k <- numeric(nlambda)
  mnl <- min(nlambda, control$mnlam)
  last <- 0L
  # The whole path in one native call where the family has one (Cox's);
  # where its steps fail at a λ, the loop below takes over from there.
  whole <- if (!is.null(loss$family$lasso_path)) {
    tryCatch(loss$family$lasso_path(design, data$y, v, offset, if (is.null(data$linear)) numeric(n) else v * data$linear,
                                    total * alpha * pf, total * (1 - alpha) * pf, lower, upper, lambda, own_grid,
                                    control),
             error = function(e) NULL)
  }
  if (!is.null(whole) && whole$fitted > 0L) {
    last <- whole$fitted
    done <- seq_len(last)
    B[, done] <- whole$beta
    ratio_k[done] <- 1 - whole$loss / null_loss
    beta <- B[, last]
    if (!whole$failed) nlambda <- last
  }
  for (k in setdiff(seq_len(nlambda), seq_len(last))) {
    pen <- total * lambda[k] * alpha * pf
    eps <- total * lambda[k] * (1 - alpha) * pf
    fit <- if (k == 1L && own_grid) list(beta = beta, loss = null_loss) else
      cv_native(native, design, data, v, offset, loss, beta, pen, eps, lower, upper)
    if (is.null(fit)) {
      fit <- tryCatch(cv_solve(design, data, v, offset, loss, beta, pen, eps, lower, upper), error = function(e) NULL)
    }
    if (is.null(fit)) break
    beta <- fit$beta
    B[, k] <- beta
    last <- k
    ratio_k[k] <- 1 - fit$loss / null_loss
    if (own_grid && k >= mnl) {
      if (ratio_k[k] > control$devmax) break
      if (k > 1 && ratio_k[k] - ratio_k[k - 1] < control$fdev) break
    }
  }
  if (last == 0L) stop("the path has no solution at its largest lambda", call. = FALSE)
  keep <- seq_len(last)
  coef <- B[, keep, drop = FALSE] / xs
  list(lambda = lambda[keep], beta = coef, a0 = -colSums(coef * xm))
}

# One point of the path by the family's native proximal Newton steps, where
# it has them (Cox's): the same problem, minimise L(o + X̃β) − ωᵀβ + pen·|β|
# + ½Σε_jβ_j² on the box, with ω = X̃ᵀ(v∘s) the linear term of Ψ in β (its
# part in the offset is a constant), warm started at β and run to the KKT
# conditions at 1e-10 of max(1, pen) with no hand-over to an active-set
# polish. NULL when the steps did not get there (the inner solver stalled,
# the linear predictor ran off, rounding stopped them short): cv_solve()
# then solves the point from β. Returns what cv_solve() does.
cv_native <- function(native, design, data, v, offset, loss, beta, pen, eps, lower, upper, max_newton = 100L) {
  if (is.null(native)) return(NULL)
  problem <- c(native, list(pen = pen, eps = eps, lower = lower, upper = upper, null_score = numeric(length(beta)),
                            kkt_scale = max(1, pen)))
  steps <- tryCatch(native$family$proximal_newton(problem, beta, FALSE, FALSE, Inf, max_newton),
                    error = function(e) NULL)
  if (is.null(steps) || steps$inner_failed || !isTRUE(steps$kkt <= 1e-9 * problem$kkt_scale)) return(NULL)
  value <- loss$values(data, matrix(steps$eta), v)
  if (!is.finite(value)) return(NULL)
  list(beta = steps$beta, eta = steps$eta, loss = value)
}

# One point of the path: proximal Newton steps from β, each a weighted lasso
# on the family's working weights (the diagonal of the Hessian, as glmnet's
# coxnet takes it), damped until the objective falls by a quarter of the
# predicted decrease, to the KKT conditions at a relative accuracy of 1e-9.
# Returns the solution and its randomized loss (without the penalty).
cv_solve <- function(design, data, v, offset, loss, beta, pen, eps, lower, upper, max_newton = 100L) {
  objective <- function(beta) {
    eta <- offset + design$multiply(beta)
    f <- loss$evaluate(data, eta, v)
    list(beta = beta, eta = eta, loss = f$value, derivatives = f$derivatives,
         value = f$value + sum(pen * abs(beta)) + sum(eps * beta^2) / 2)
  }
  point <- objective(beta)
  for (newton in seq_len(max_newton)) {
    d <- point$derivatives
    w <- d$weights
    if (!is.finite(point$value) || !(sum(w) > 0)) stop("no solution")
    fitted <- point$eta - offset
    block <- design$multiply_transpose_block(cbind(d$gradient, w * fitted, deparse.level = 0))
    g <- block[, 1] + eps * point$beta
    H_beta <- block[, 2] + eps * point$beta
    scale <- max(1, pen, abs(block[, 1]))
    kkt <- kkt_violation(point$beta, g, pen, lower, upper)
    if (is.na(kkt)) stop("no solution")
    if (kkt <= 1e-9 * scale) return(point)
    b <- lasso_cd(design, H_beta - g, pen, eps, lower, upper, weights = w,
                  start = if (any(point$beta != 0)) point$beta)$beta
    step <- b - point$beta
    decrease <- sum(g * step) + sum(pen * (abs(b) - abs(point$beta)))
    if (!(decrease < 0)) return(point)
    exact <- -decrease <= 1e-12 * max(1, abs(point$value))
    t <- 1
    repeat {
      trial <- objective(point$beta + t * step)
      if (is.finite(trial$value) && (exact || trial$value <= point$value + 0.25 * t * decrease)) break
      t <- t / 2
      if (t < 1e-12) stop("no solution")
    }
    point <- trial
  }
  point
}
