# The linear model: the identity-link, unit-variance family. Its working
# weights are the prior weights and its working response is y, so one Newton
# step is exact; its refit is least squares and σ² (estimated or given)
# plays the dispersion. It extends stats::gaussian().

gaussian_family <- function(dispersion = NULL, ties = NULL) {
  refuse_dispersion(dispersion, " (for a linear model give `sigma`)")
  refuse_ties(ties)
  new_selective_family(base = stats::gaussian(), list(
    family = "gaussian", intercept = TRUE, identity = TRUE, dispersion = 1,
    # The loss is half the weighted residual sum of squares.
    linkinv = function(eta) eta,
    nll = function(y, eta, weights) sum(weights * (y - eta)^2) / 2,
    derivatives = function(y, eta, weights) list(gradient = weights * (eta - y), weights = weights, mu = eta),
    null_intercept = function(y, weights, offset) sum(weights * (y - offset)) / sum(weights),
    check_y = function(y, n, weights = NULL) {
      y <- check_response(y, n)
      if (length(unique(y)) == 2) {
        warning("`y` takes only two values: a linear model is being fitted to a binary ",
                "outcome; for a binary outcome use family = \"binomial\"", call. = FALSE)
      }
      # Precision weights enter the variances as σ²/w, and the inference
      # squares them: weights whose mean is below 1/√(largest double) leave
      # those squares beyond double precision. A common factor of the weights
      # changes only σ, so they can be rescaled without loss.
      if (!is.null(weights) && mean(weights) < .Machine$double.xmax^-0.5) {
        arg_error("`weights` average ", format(mean(weights), digits = 3), ": precision weights that small put the ",
                  "variances sigma^2/w of a linear fit beyond double precision; multiply them by a constant ",
                  "(the estimates do not change, only `sigma` scales with it)")
      }
      list(y = y, weights = weights)
    },
    check_frame = refuse_strata,
    # τ is judged against the scores, whose scale is σ's: an estimated σ is
    # estimated here for that (and again, to the same value, by the fit).
    check_settings = function(settings, units) {
      if (!is.null(settings$tau)) {
        sigma <- if (is.null(settings$sigma)) estimate_sigma(units)$sigma else settings$sigma / units$y_scale
        check_tau_scale(settings$tau, sigma, units)
      }
      invisible()
    },
    units = gaussian_units,
    # ξ from the session's stream as set by `seed`: X̃ is centred in the
    # metric of the prior weights, which are d, so ξ needs no centring.
    draw_xi = function(d, kappa, sigma) stats::rnorm(length(d)) * sqrt(kappa * d) * sigma,
    # σ given, or estimated from the data before anything is randomized.
    noise_scale = function(units, settings) {
      if (!is.null(settings$sigma)) return(list(sigma = given_sigma(settings$sigma, units), method = "given"))
      estimate_sigma(units)
    },
    model = linear_model,
    scores = linear_scores,
    no_solution = function(problem) {
      stop("the randomized lasso could not be solved to its optimality conditions at lambda = ",
           signif(problem$lambda_user, 4), "; try a larger `ridge`", call. = FALSE)
    },
    naive = linear_naive,
    report_refit = linear_report_refit,
    # The mean of y, its offset included, in the metric of the prior weights.
    mean_response = function(units) {
      units$y_center + sum(units$weights * (units$y_scale * units$y + units$offset)) / sum(units$weights)
    },
    observed = function(units) NULL,
    targets = linear_targets,
    truth_mean = function(eta, y_mean, weights) eta + gaussian_intercept(eta, y_mean, weights),
    matching_intercept = function(eta, y_mean, weights = rep(1, length(eta))) {
      gaussian_intercept(eta, y_mean, weights)
    },
    # An observation of prior weight v has variance σ²/v.
    simulate = function(mean, noise_sd, weights = NULL, observed = NULL) {
      mean + noise_sd * stats::rnorm(length(mean)) / (if (is.null(weights)) 1 else sqrt(weights))
    },
    # One noise sd, or one per row (a heteroscedastic truth).
    simulation_noise = function(sigma, noise_sd) {
      if (is.null(noise_sd)) return(sigma)
      if (length(noise_sd) == 1) return(check_positive(noise_sd, "noise_sd"))
      if (!is.numeric(noise_sd) || anyNA(noise_sd) || !all(is.finite(noise_sd)) || any(noise_sd <= 0)) {
        arg_error("`noise_sd` must be positive finite numbers, one, or one per row of the design")
      }
      noise_sd
    },
    # ỹ + ξ'/v in the user's units: the response less its offset, randomized.
    cv_args = function(units, shift) {
      list(y = units$y_center + units$y_scale * (units$y + shift), family = "gaussian")
    },
    labels = list(naive = "lm()", coefficient = "coefficient", ratio = "exp(coefficient)",
                  exponentiate = FALSE, response = "y")
  ))
}

gaussian_intercept <- function(eta, y_mean, weights) y_mean - sum(weights * eta) / sum(weights)

# An offset is a known part of the mean: the linear model is fitted to y
# minus the offset, so the linear predictor of the standardized problem has
# none. glmnet solves the elastic net for y divided by its standard
# deviation, which scales the quadratic part of the penalty (see
# randomized_problem()).
gaussian_units <- function(x, y, standardize, names, weights = NULL, offset = NULL, moments = NULL) {
  units <- data_units(x, if (is.null(offset)) y else y - offset, standardize, names, weights, moments)
  units$offset <- if (is.null(offset)) numeric(length(y)) else offset
  units$eta_offset <- numeric(length(y))
  units$enet_scale <- units$y_scale * sqrt(sum(units$weights * units$y^2) / sum(units$weights))
  units
}

# The linear model of the statistic is exact: Z = X̃ᵀVỹ (the randomization's
# pass gave it) with covariance σ²·X̃ᵀVX̃, Q = X̃ᵀVX̃ + εI, Z + ω the
# randomized data, and Cov(ω) = κσ²X̃ᵀVX̃ (or τ²I). The refit on the selected
# set E is the weighted least-squares fit, made here once: the naive
# inference reads the RSS of E's model from it and the report its
# coefficients.
linear_model <- function(problem, sol, randomization, sigma) {
  design <- problem$design
  p <- problem$p
  v <- problem$weights
  Sigma <- design$gram(v, 0)
  tau <- randomization$tau
  s <- randomization$sigma
  kappa <- randomization$kappa
  constraints <- function(Z, Z_noisy) {
    if (is.null(tau)) return(new(AffineConstraints, Z, Z_noisy, Sigma, NULL, kappa))
    noise <- new(LinearOp, matrix(0, 0, p), numeric(0), rep((tau / s)^2, p))
    new(AffineConstraints, Z, Z_noisy, Sigma, noise)
  }
  E <- sol$status$E
  refit <- least_squares_refit(problem$units, E)
  refit$E <- E
  list(Q = problem$Q, Sigma = Sigma, Z = problem$null_score, Z_noisy = problem$Z_noisy,
       sigma = s, sigma_method = sigma$method, refit = refit,
       gram_block = function(S) weighted_crossprod(design$columns(S), v),
       constraints = constraints)
}

# The score contributions of the linear model, v_i·r_i·x̃_i with r the
# residuals of the refit on E (lm()'s on the selected set, whose sandwich
# the selected targets' is), or of the regression on all variables for
# target = "full"; X̃ is centred in the metric of v, the working weights.
# HC2/HC3 correct the residuals by that regression's leverages.
linear_scores <- function(problem, model) {
  v <- problem$weights
  full <- isTRUE(problem$variance$full)
  residuals <- if (full) {
    y <- problem$y - sum(v * problem$y) / sum(v)
    y - problem$design$multiply(operator_solve(model$Sigma, model$Z))
  } else {
    model$refit$residuals
  }
  s <- v * residuals
  if (variance_correction(problem$variance) != "HC0") {
    columns <- problem$design$columns(if (full) seq_len(problem$p) - 1L else model$refit$E)
    s <- leverage_corrected(s, columns, v, problem$variance)
  }
  centred_scores(problem$design, s, v)
}

# The naive inference of the linear model: for each target model S,
# σ_S² = Σ v_i r_i² / (n − |S| − 1), r the residuals of the weighted
# least-squares refit on S (with intercept, the offset subtracted), and t
# quantiles with n − |S| − 1 df, as summary(lm()) and confint(lm()). The
# refit on E that the model made gives E's RSS without a second
# decomposition.
linear_naive <- function(problem, model, models, E) {
  n <- problem$n
  refit <- model$refit
  rss <- vapply(models, function(S) {
    if (identical(S, "full") || length(S) != length(refit$E) || any(S != refit$E)) {
      return(model_rss(problem, model, S))
    }
    sum(problem$weights * refit$residuals^2)
  }, numeric(1))
  size <- vapply(models, function(S) if (identical(S, "full")) problem$p else length(S), numeric(1))
  model_df <- n - size - 1
  model_sigma <- ifelse(model_df > 0, sqrt(pmax(rss, 0) / model_df), NaN)
  list(scale = model_sigma / model$sigma, df = ifelse(model_df > 0, model_df, NaN))
}

# The least-squares refit in the user's units (see selected_refit()): with
# y = ȳ + s_y·ỹ + the offset.
linear_report_refit <- function(units, model, kept) {
  fit <- model$refit
  y <- units$y_center + units$y_scale * units$y + units$offset
  eta <- units$y_center + units$y_scale * (units$y - fit$residuals) + units$offset
  selected_refit(units, fit$E, kept, fit$coefficients, eta, eta, y)
}

# The targets of the linear model are contrasts of E[Z] = X̃ᵀV(E[y] − o),
# with the fit's prior weights v and offset o. Matrix's crossprod takes the
# sparse contrasts, and the dense ones of a fit saved by an earlier version.
linear_targets <- function(object, mean, x) {
  design <- new(DesignCpp, x, object$x_center, object$x_scale)
  if (!is.null(object$offset)) mean <- mean - object$offset
  if (!is.null(object$weights)) mean <- object$weights * mean
  stats::setNames(as.numeric(Matrix::crossprod(object$eta, design$multiply_transpose(mean))),
                  object$table$variable)
}
