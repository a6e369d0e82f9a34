# Cross-validation of λ for a likelihood family on the randomized copy y'
# (see prepare-lambda.R for why y' and not y or y*), by the package's own
# warm-started path over glmnet's grid of λ.
#
# The penalized problem at λ is glmnet's, in the design standardized by
# the weighted means and standard deviations of the rows it is fitted on:
#
#   minimise  Ψ(η)/Σv + λ·Σ_j D_j·(α|β̃_j| + (1 − α)β̃_j²/2),   η = o + a + X̃β̃,
#
# with D the penalty factors scaled to sum to p (as glmnet scales them) and
# Ψ the randomized loss:
#
#   a GLM:  Ψ(η) = Σ v·[b(η) − y'η]        (y' = y + ξ'/v, any real y'),
#   Cox:    Ψ(η) = L(η) − Σ v·s∘η          (s = ξ'/v, L the partial likelihood),
#
# Cox's linear term being the randomization's −ξ'ᵀX̃β of the fit's own
# problem, read on the training rows' centred design. Each λ is solved by
# proximal Newton steps from the solution at the previous λ, each step a
# weighted lasso by the package's coordinate descent (warm started), to the
# KKT conditions; the grid, the early end of the full-data path and the
# fold scores are cv.glmnet's, so that the λ chosen is the one cv.glmnet
# chooses on the same y' and folds (to the accuracy of glmnet's own path).
#
#   grid    λ_max = max_j |x̃_jᵀ(v∘(y' − μ₀))|/(Σv·D_j)/max(α, 0.001) from the
#           intercept-only fit μ₀ (Cox: the gradient of Ψ at η = o), then
#           100 values down to λ_max·1e-4 (1e-2 when n < p) on a log scale;
#   end     the full-data path stops, as glmnet.path stops, once its fraction
#           of the null loss explained (dev.ratio, of the randomized
#           deviance 2Ψ) passes 0.999 or gains less than 1e-5 a step (the
#           Poisson rule: 1e-4 over the last 5 steps), from the fifth λ on;
#           a λ where the loss runs off ends it as well. The folds are
#           fitted over the whole remaining grid.
#   scores  a GLM: the held-out rows' randomized deviance 2[b(η) − y'η]
#           (or (y' − μ)², |y' − μ|), averaged per fold and over the folds
#           with their weights; Cox: the held-out part of the loss as
#           cv.glmnet's grouped Cox deviance takes it,
#           2[Ψ_all(η̂₋ₖ) − Ψ₋ₖ(η̂₋ₖ)] per unit of the weight of the fold's
#           events, the fold's own partial likelihood given the others' fit.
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
  fdev <- control$fdev
  path_of <- function(rows, lambda) {
    cv_path(units$x[rows, , drop = FALSE], loss$subset(rows), v[rows], spec$offset_rows(rows), settings$alpha,
            pf, settings$standardize, box, lambda, loss, control, fdev)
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

# The held-out scores of each λ from the fold fits (cv.glmnet's cvcompute
# and cvstats): grouped per fold when every fold has 3 observations or
# more, per observation otherwise.
cv_scores <- function(fits, foldid, units, spec, loss, type, lambda) {
  v <- units$weights
  n <- length(v)
  nlambda <- length(lambda)
  if (is.null(loss$mean)) {
    # Cox: the fold's share of the loss of all the rows at its fit's η.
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
  } else {
    eta <- matrix(NA_real_, n, nlambda)
    for (k in seq_along(fits)) {
      held <- which(foldid == k)
      eta[held, ] <- cv_predict(fits[[k]], units$x[held, , drop = FALSE], spec$offset_rows(held), nlambda)
    }
    mu <- loss$mean(eta)
    y <- matrix(spec$y, n, nlambda)
    raw <- switch(type, deviance = loss$deviance(y, mu), mse = (y - mu)^2, mae = abs(y - mu))
    raw[is.infinite(raw)] <- NA
    if (all(table(foldid) >= 3)) {
      raw <- t(vapply(seq_along(fits), function(k) {
        held <- foldid == k
        apply(raw[held, , drop = FALSE], 2, stats::weighted.mean, w = v[held], na.rm = TRUE)
      }, numeric(nlambda)))
      weights <- as.numeric(tapply(v, foldid, sum))
    } else {
      weights <- v
    }
    grouped_n <- nrow(raw)
  }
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

# The randomized loss of the family for the path and the scores: its value
# and derivatives in η (a GLM's for the response y'; Cox's partial
# likelihood less the linear term of s), its value at each column of a
# matrix of η, and for a GLM the means and randomized deviance.
cv_loss <- function(family, spec, units) {
  linear <- spec$linear
  if (is.null(linear)) {
    y <- spec$y
    glm <- spec$family
    list(intercept = TRUE, poisson_rule = identical(glm$family, "poisson"), native = glm$family,
         subset = function(rows) list(y = y[rows], linear = NULL),
         evaluate = function(data, eta, w) family$evaluate(data$y, eta, w),
         # The intercept-only fit of y' (glm()'s, as glmnet starts its path
         # from it): the weighted mean of y' without an offset.
         null_eta = function(data, w, offset) {
           if (all(offset == 0)) return(offset + glm$linkfun(sum(w * data$y) / sum(w)))
           stats::glm.fit(matrix(1, length(w), 1), data$y, weights = w, offset = offset,
                          family = glm)$linear.predictors
         },
         values = function(data, eta, w) colSums(w * glm$dev.resids(data$y, glm$linkinv(eta), 1)) / 2,
         mean = glm$linkinv,
         deviance = function(y, mu) glm$dev.resids(y, mu, 1))
  } else {
    y <- units$y
    ties <- attr(y, "ties")
    rows_of <- function(rows) {
      out <- y[rows, , drop = FALSE]
      attr(out, "ties") <- ties
      out
    }
    list(intercept = FALSE, poisson_rule = FALSE,
         subset = function(rows) list(y = rows_of(rows), linear = linear[rows]),
         evaluate = function(data, eta, w) {
           f <- family$evaluate(data$y, eta, w)
           f$value <- f$value - sum(w * data$linear * eta)
           f$derivatives$gradient <- f$derivatives$gradient - w * data$linear
           f
         },
         null_eta = function(data, w, offset) offset,
         values = function(data, eta, w) {
           apply(eta, 2, function(e) family$nll(data$y, e, w) - sum(w * data$linear * e))
         },
         # A fold's score is per unit of its events' weight, as cv.glmnet's.
         event_weights = units$weights * y[, "status"],
         mean = NULL, deviance = NULL)
  }
}

# The warm-started path on the rows given (x, the loss's data, weights v,
# offset), over `lambda` or, when NULL, over glmnet's grid with glmnet's
# early end. Returns the λ fitted and the fits in the user's units: the
# intercepts a0 and the coefficients beta (p × λ).
cv_path <- function(x, data, v, offset, alpha, pf, standardize, box, lambda, loss, control, fdev) {
  n <- nrow(x)
  p <- ncol(x)
  total <- sum(v)
  moments <- weighted_moments(x, v, column_moments(x))
  xm <- moments$mean
  xs <- if (standardize) moments$sd else rep(1, p)
  xs[xs == 0] <- 1
  design <- new(DesignCpp, x, xm, xs)
  eta0 <- loss$null_eta(data, v, offset)
  null <- loss$evaluate(data, eta0, v)
  own_grid <- is.null(lambda)
  if (own_grid) {
    score <- abs(design$multiply_transpose(null$derivatives$gradient)) / total
    lambda_max <- max((score / ifelse(pf > 0, pf, 1))[pf > 0]) / max(alpha, 0.001)
    ratio <- if (n < p) 0.01 else 1e-4
    lambda <- exp(seq(log(lambda_max), log(lambda_max * ratio), length.out = 100))
  }
  null_loss <- null$value
  lower <- box$lower * xs
  upper <- box$upper * xs
  a <- (eta0 - offset)[1]
  if (!is.null(loss$native)) {
    path <- glm_path(design, loss$native, data$y, v, offset, a, lambda, total * alpha * pf,
                     total * (1 - alpha) * pf, lower, upper, own_grid, c(control$mnlam, control$devmax, fdev, 1e-9, 0.01))
    last <- length(path$intercept)
    if (last == 0L) stop("the path has no solution at its largest lambda", call. = FALSE)
    coef <- path$beta / xs
    return(list(lambda = lambda[seq_len(last)], beta = coef, a0 = path$intercept - colSums(coef * xm)))
  }
  beta <- numeric(p)
  nlambda <- length(lambda)
  B <- matrix(0, p, nlambda)
  A <- numeric(nlambda)
  ratio_k <- numeric(nlambda)
  mnl <- min(nlambda, control$mnlam)
  last <- 0L
  for (k in seq_len(nlambda)) {
    pen <- total * lambda[k] * alpha * pf
    eps <- total * lambda[k] * (1 - alpha) * pf
    fit <- if (k == 1L && own_grid) list(a = a, beta = beta, loss = null_loss) else
      tryCatch(cv_solve(design, data, v, offset, loss, a, beta, pen, eps, lower, upper), error = function(e) NULL)
    if (is.null(fit)) break
    a <- fit$a
    beta <- fit$beta
    B[, k] <- beta
    A[k] <- a
    last <- k
    ratio_k[k] <- 1 - fit$loss / null_loss
    if (own_grid && k >= mnl) {
      if (ratio_k[k] > control$devmax) break
      if (k > 1) {
        gain <- if (loss$poisson_rule) ratio_k[k] - ratio_k[k - mnl + 1] < 10 * fdev * ratio_k[k] else
          ratio_k[k] - ratio_k[k - 1] < fdev
        if (gain) break
      }
    }
  }
  if (last == 0L) stop("the path has no solution at its largest lambda", call. = FALSE)
  keep <- seq_len(last)
  coef <- B[, keep, drop = FALSE] / xs
  list(lambda = lambda[keep], beta = coef, a0 = A[keep] - colSums(coef * xm))
}

# One point of the path: proximal Newton steps from (a, β), each a weighted
# lasso in the slopes with the intercept profiled out (as in solve_stage()),
# damped until the loss falls by a quarter of the predicted decrease, to the
# KKT conditions at a relative accuracy of 1e-9. Returns the solution and
# its randomized loss (without the penalty).
cv_solve <- function(design, data, v, offset, loss, a, beta, pen, eps, lower, upper, max_newton = 100L) {
  intercept <- loss$intercept
  objective <- function(a, beta) {
    eta <- offset + a + design$multiply(beta)
    f <- loss$evaluate(data, eta, v)
    list(a = a, beta = beta, eta = eta, loss = f$value, derivatives = f$derivatives,
         value = f$value + sum(pen * abs(beta)) + sum(eps * beta^2) / 2)
  }
  point <- objective(a, beta)
  for (newton in seq_len(max_newton)) {
    d <- point$derivatives
    w <- d$weights
    w_sum <- sum(w)
    if (!is.finite(point$value) || !(w_sum > 0)) stop("no solution")
    fitted <- point$eta - offset - point$a
    block <- design$multiply_transpose_block(cbind(d$gradient, w, w * fitted, deparse.level = 0))
    g_beta <- block[, 1] + eps * point$beta
    g_a <- if (intercept) sum(d$gradient) else 0
    if (intercept) {
      m <- block[, 2] / w_sum
      m_beta <- sum(m * point$beta)
      H_beta <- block[, 3] - m_beta * block[, 2] - m * (sum(w * fitted) - m_beta * w_sum) + eps * point$beta
      g <- g_beta - m * g_a
    } else {
      m <- NULL
      H_beta <- block[, 3] + eps * point$beta
      g <- g_beta
    }
    scale <- max(1, pen, abs(block[, 1]))
    kkt <- max(kkt_violation(point$beta, g, pen, lower, upper), abs(g_a))
    if (is.na(kkt)) stop("no solution")
    if (kkt <= 1e-9 * scale) return(point)
    centred <- if (is.null(m)) design else design_recentred(design, design$center() + design$scale() * m)
    b <- lasso_cd(centred, H_beta - g, pen, eps, lower, upper, weights = w,
                  start = if (any(point$beta != 0)) point$beta)$beta
    step_beta <- b - point$beta
    step_a <- if (intercept) -g_a / w_sum - sum(m * step_beta) else 0
    decrease <- g_a * step_a + sum(g_beta * step_beta) + sum(pen * (abs(b) - abs(point$beta)))
    if (!(decrease < 0)) return(point)
    exact <- -decrease <= 1e-12 * max(1, abs(point$value))
    t <- 1
    repeat {
      trial <- objective(point$a + t * step_a, point$beta + t * step_beta)
      if (is.finite(trial$value) && (exact || trial$value <= point$value + 0.25 * t * decrease)) break
      t <- t / 2
      if (t < 1e-12) stop("no solution")
    }
    point <- trial
  }
  point
}
