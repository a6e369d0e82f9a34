# The binomial and Poisson families: canonical links, so the working weights
# are the variances and the score of the slopes is Xᵀ(y − μ). Each extends
# R's own family object (binomial(), poisson()).
#
# binomial: logit link, μ = 1/(1 + e^−η), working weights μ(1 − μ), dispersion 1.
# poisson:  log link, μ = e^η, working weights μ, dispersion 1 or estimated by
#           Pearson's statistic (as quasipoisson does).

# The members the two share. `mean_of` is the inverse link computed without
# the clamping of R's family objects (which keep μ a rounding away from its
# limits), `link` its inverse, `mu_eta` dμ/dη from η; `refit_check` refuses
# a refit without finite coefficients; `labels` name the coefficients.
likelihood_family <- function(base, mean_of, link, nll, mu_eta, quasi_family, check_y, dispersion,
                              refit_check, matching_intercept, truth_check, simulate, randomized_deviance,
                              labels, settings_hint = NULL, offset_intercept = NULL, frequency_rows = FALSE) {
  new_selective_family(base = base, list(
    family = base$family, intercept = TRUE, identity = FALSE, dispersion = dispersion,
    linkinv = mean_of, nll = nll, glm_family = base, quasi_family = quasi_family,
    refit_check = refit_check, check_y = check_y, check_frame = refuse_strata,
    check_settings = likelihood_settings(settings_hint),
    units = function(x, y, standardize, names, weights = NULL, offset = NULL, moments = NULL) {
      units <- likelihood_units(x, y, standardize, names, weights, offset, moments)
      check_offset_span(units$offset, units$weights)
      units
    },
    # The gradient in η, v∘(μ − y), and the Hessian's diagonal v·μ'(η).
    derivatives = function(y, eta, weights) {
      mu <- mean_of(eta)
      list(gradient = weights * (mu - y), weights = weights * mu_eta(eta), mu = mu)
    },
    # The intercept-only fit: the root of Σ v(μ(o + a) − y) = 0.
    null_intercept = function(y, weights, offset) {
      if (all(offset == 0)) return(link(sum(weights * y) / sum(weights)))
      if (!is.null(offset_intercept)) return(offset_intercept(y, weights, offset))
      fit <- stats::glm.fit(rep(1, length(y)), y, weights = weights, offset = offset,
                            family = quasi_family, control = stats::glm.control(epsilon = 1e-12, maxit = 100))
      unname(fit$coefficients)
    },
    draw_xi = own_stream_xi(centred = TRUE),
    noise_scale = unit_noise,
    model = function(problem, sol, randomization, sigma) {
      refit <- likelihood_refit(problem$design, problem$y, sol$status$E + 1L, problem$family,
                                problem$units$names, problem$weights, problem$offset)
      likelihood_model(problem, sol, refit, randomization$kappa)
    },
    # s_i = v_i(y_i − μ̄_i) on the design centred in the refit's weights,
    # corrected for HC2/HC3 by the leverages of the refit's IRLS.
    scores = function(problem, model) {
      refit <- model$refit
      s <- problem$weights * (problem$y - refit$mu)
      if (variance_correction(problem$variance) != "HC0") {
        s <- leverage_corrected(s, problem$design$columns(refit$E - 1L), refit$weights, problem$variance)
      }
      centred_scores(model$score_design, s, refit$weights)
    },
    no_solution = function(problem) {
      stop("the randomized ", base$family, " lasso has no usable solution at lambda = ",
           signif(problem$lambda_user, 4), ": its fitted ", labels$limits,
           " (the randomized responses are separated, or nearly so, by the variables the penalty ",
           "lets in), where the large-sample approximation of the inference does not hold. Use a ",
           "larger `lambda` or a smaller `kappa`", offset_hint(problem$offset), call. = FALSE)
    },
    naive = likelihood_naive(identical(dispersion, "estimated")),
    report_refit = likelihood_report_refit,
    mean_response = weighted_mean_response,
    observed = function(units) units$trials,
    targets = likelihood_targets,
    matching_intercept = matching_intercept,
    truth_mean = function(eta, y_mean, weights) {
      truth_check(mean_of(matching_intercept(eta, y_mean, weights) + eta))
    },
    simulate = simulate,
    frequency_rows = frequency_rows,
    simulation_noise = no_simulation_noise(base$family),
    cv_args = function(units, shift) {
      list(y = units$y + shift, family = randomized_glm_family(base, randomized_deviance),
           offset = if (any(units$offset != 0)) units$offset)
    },
    labels = c(list(naive = "glm()", exponentiate = TRUE), labels)
  ))
}

binomial_family <- function(dispersion = NULL, ties = NULL) {
  refuse_dispersion(dispersion, " (the binomial dispersion is 1)")
  refuse_ties(ties)
  likelihood_family(
    base = stats::binomial(),
    mean_of = stats::plogis, link = stats::qlogis,
    # Σ v·(log(1 + e^η) − yη), computed without overflow for large |η|.
    nll = function(y, eta, weights) sum(weights * (pmax(eta, 0) + log1p(exp(-abs(eta))) - y * eta)),
    # dμ/dη = μ(1 − μ), computed from η so that it underflows to 0 only
    # where μ is within rounding of 0 or 1.
    mu_eta = function(eta) exp(-abs(eta)) / (1 + exp(-abs(eta)))^2,
    quasi_family = stats::quasibinomial(),
    check_y = binomial_response,
    dispersion = 1,
    refit_check = binomial_refit_check,
    matching_intercept = binomial_intercept,
    truth_check = function(mean) {
      if (any(mean <= 0 | mean >= 1)) {
        arg_error("`beta` gives some observations a probability of exactly 0 or 1 (in double ",
                  "precision); give smaller coefficients")
      }
      mean
    },
    # A frequency weight is that many observations: a row of whole weight w
    # (for grouped data, its trials times the user's weight) is w Bernoulli
    # trials, drawn as the proportion of successes among them, which the
    # refit reads with the weights as trials. Its log-likelihood is that of
    # the w rows, so the simulated data have the variance the weighted fit
    # assumes (one draw repeated w times would have w times more). Other
    # weights have no count of trials: one Bernoulli draw per observation, or
    # the proportion of successes in its trials for grouped data.
    simulate = function(mean, noise_sd = NULL, weights = NULL, observed = NULL) {
      if (whole_weights(weights)) return(stats::rbinom(length(mean), weights, mean) / weights)
      if (is.null(observed)) return(as.numeric(stats::rbinom(length(mean), 1L, mean)))
      stats::rbinom(length(mean), observed, mean) / observed
    },
    # b(η) − y'η = −y'·log μ − (1 − y')·log(1 − μ).
    randomized_deviance = function(y, mu, wt) -2 * wt * (y * log(mu) + (1 - y) * log1p(-mu)),
    labels = list(coefficient = "coefficient (log odds ratio)", ratio = "odds ratio",
                  response = "a binary outcome", limits = "probabilities run to 0 or 1",
                  mean = "`mean` must be probabilities strictly between 0 and 1 for a binomial fit")
  )
}

poisson_family <- function(dispersion = NULL, ties = NULL) {
  refuse_ties(ties)
  likelihood_family(
    base = stats::poisson(),
    mean_of = exp, link = log,
    nll = function(y, eta, weights) sum(weights * (exp(eta) - y * eta)),
    mu_eta = exp,
    quasi_family = stats::quasipoisson(),
    check_y = function(y, n, weights = NULL) {
      list(y = check_count_range(poisson_response(y, n, weights)), weights = weights)
    },
    dispersion = check_dispersion(dispersion),
    refit_check = poisson_refit_check,
    matching_intercept = poisson_intercept,
    truth_check = identity,
    simulate = function(mean, noise_sd = NULL, weights = NULL, observed = NULL) {
      as.numeric(stats::rpois(length(mean), mean))
    },
    # Counts of w observations cannot share one row: whole weights are
    # simulated as that many rows (see design_check()).
    frequency_rows = TRUE,
    # b(η) − y'η = μ − y'·log μ.
    randomized_deviance = function(y, mu, wt) 2 * wt * (mu - y * log(mu)),
    labels = list(coefficient = "coefficient (log rate ratio)", ratio = "rate ratio",
                  response = "counts", limits = "means run off",
                  mean = "`mean` must be positive for a Poisson fit"),
    settings_hint = "; for overdispersed counts use `dispersion = \"estimated\"`",
    # Σ v(e^(a + o) − y) = 0 has the root a = log Σvy − log Σv·e^o, with the
    # largest offset taken out of the exponentials so that none overflows.
    offset_intercept = function(y, weights, offset) {
      top <- max(offset)
      log(sum(weights * y)) - top - log(sum(weights * exp(offset - top)))
    }
  )
}

check_dispersion <- function(dispersion) {
  if (is.null(dispersion)) return(1)
  if (identical(dispersion, "estimated")) return("estimated")
  if (is.numeric(dispersion) && length(dispersion) == 1 && !is.na(dispersion) && dispersion == 1) return(1)
  arg_error("`dispersion` must be 1 (the Poisson variance, the default) or \"estimated\" ",
            "(Pearson's estimate, for overdispersed counts)")
}

# The intercept a of a truth with slopes β, given η = Xβ (any constant in η
# is absorbed by a): the one at which the mean response of the truth equals
# the observed one, Σ v·g⁻¹(a + η_i) = Σv·ȳ. With a canonical link and an
# intercept the refit's score equation in the intercept reads
# Σ v(y_i − μ̄_i) = 0, so at the refit's slopes this is the refit's intercept
# exactly, and at β = 0 it is g(ȳ), the intercept-only fit.
#
# poisson:  a = log ȳ − log mean(e^η), with the largest η taken out of the
#           exponentials so that none overflows.
# binomial: mean(plogis(a + η)) = ȳ has no closed form; the left side
#           increases in a and lies below ȳ at a = logit(ȳ) − max η and
#           above it at a = logit(ȳ) − min η, so the root is bracketed.
poisson_intercept <- function(eta, y_mean, weights = rep(1, length(eta))) {
  top <- max(eta)
  log(y_mean) - top - log(sum(weights * exp(eta - top)) / sum(weights))
}

binomial_intercept <- function(eta, y_mean, weights = rep(1, length(eta))) {
  centre <- stats::qlogis(y_mean)
  if (max(eta) == min(eta)) return(centre - eta[1])
  stats::uniroot(function(a) sum(weights * stats::plogis(a + eta)) / sum(weights) - y_mean,
                 lower = centre - max(eta), upper = centre - min(eta), tol = 1e-12)$root
}

# The binomial response, in the forms glm() takes:
#
#   - 0/1 numbers, a logical or a two-level factor (the second level is the
#     event);
#   - a two-column matrix cbind(successes, failures) of counts (as a formula
#     writes it): the response is the proportion of successes and the
#     numbers of trials multiply the prior weights;
#   - proportions of successes with `weights` the numbers of trials.
#
# Grouped data are fitted as glm() fits them: the log-likelihood of a row of
# m trials with proportion y is m·v·(yη − log(1 + e^η)), that of m Bernoulli
# rows, so the loss, the refit and its information are the ungrouped ones.
# The trials are kept (`trials`) for the simulations of design_check().
binomial_response <- function(y, n, weights = NULL) {
  expected <- paste0("for family = \"binomial\" `y` must be 0/1 numbers, TRUE/FALSE, a factor with two ",
                     "levels, a matrix cbind(successes, failures) or proportions with `weights` the trials")
  if (is.matrix(y) && ncol(y) == 2) return(grouped_binomial(y, n, weights))
  if (is.matrix(y) && ncol(y) == 1) y <- drop(y)
  if (is.factor(y)) {
    if (nlevels(y) != 2) {
      arg_error(expected, "; it is a factor with ", nlevels(y), " levels")
    }
    levels <- levels(y)
    y <- as.numeric(y == levels[2])
  } else if (is.logical(y)) {
    y <- as.numeric(y)
  } else if (!is.numeric(y) || !is.null(dim(y))) {
    arg_error(expected, "; it is ", class(y)[1], if (is.matrix(y)) paste(" with", ncol(y), "columns"))
  }
  if (length(y) != n) arg_error("`y` has length ", length(y), " but `x` has ", n, " rows")
  if (anyNA(y)) arg_error("`y` contains NA (first at position ", which(is.na(y))[1], ")")
  bad <- which(!y %in% c(0, 1))
  trials <- NULL
  if (length(bad)) {
    outside <- bad[!is.finite(y[bad]) | y[bad] < 0 | y[bad] > 1]
    if (length(outside)) {
      k <- outside[1]
      arg_error(expected, "; it has the value ", format(y[k]), " at position ", k,
                if (is.finite(y[k]) && y[k] > 1) " (a proportion above 1: more successes than trials)")
    }
    k <- bad[1]
    if (is.null(weights)) {
      arg_error("`y` has the proportion ", format(y[k]), " at position ", k, ": give the numbers of trials ",
                "as `weights`, or `y` as cbind(successes, failures)")
    }
    # As glm() requires of proportions: whole numbers of successes.
    successes <- y * weights
    fractional <- which(abs(successes - round(successes)) > 1e-3)
    if (length(fractional)) {
      arg_error("`y` times `weights` must be whole numbers of successes (proportions of the trials in ",
                "`weights`); at position ", fractional[1], " it is ", format(successes[fractional[1]]))
    }
    trials <- weights
  }
  if (all(y == y[1])) {
    arg_error("`y` has only one class (every value is ", y[1], "): there is nothing to classify")
  }
  list(y = as.numeric(y), weights = weights, trials = trials)
}

# cbind(successes, failures): whole, non-negative counts with at least one
# trial per row.
grouped_binomial <- function(y, n, weights) {
  if (!is.numeric(y)) arg_error("the counts of `y` (cbind(successes, failures)) must be numbers, not ", class(y[1])[1])
  if (nrow(y) != n) arg_error("`y` has ", nrow(y), " rows but `x` has ", n)
  row <- function(bad) which(bad, arr.ind = TRUE)[1, "row"]
  if (anyNA(y)) arg_error("`y` contains NA (first in row ", row(is.na(y)), ")")
  if (any(!is.finite(y) | y < 0)) {
    arg_error("`y` must hold counts of successes and failures, not negative; row ", row(!is.finite(y) | y < 0),
              " has ", format(y[row(!is.finite(y) | y < 0), 1]), " and ", format(y[row(!is.finite(y) | y < 0), 2]))
  }
  if (any(abs(y - round(y)) > 1e-3)) {
    k <- row(abs(y - round(y)) > 1e-3)
    arg_error("`y` must hold whole numbers of successes and failures; row ", k, " has ",
              format(y[k, 1]), " and ", format(y[k, 2]))
  }
  trials <- y[, 1] + y[, 2]
  if (any(trials == 0)) {
    arg_error("`y` has no trials in row ", which(trials == 0)[1], " (0 successes and 0 failures): leave the row out")
  }
  if (all(y[, 1] == 0) || all(y[, 2] == 0)) {
    arg_error("`y` has only ", if (all(y[, 1] == 0)) "failures" else "successes", ": there is nothing to classify")
  }
  list(y = as.numeric(y[, 1] / trials), weights = if (is.null(weights)) trials else weights * trials,
       trials = as.numeric(trials))
}

# Rates y = counts/exposure with weights = exposure (as glmnet takes them)
# have the same likelihood as the counts with offset log(exposure), but the
# simulations of design_check() draw counts: the message shows that form.
poisson_response <- function(y, n, weights = NULL) {
  expected <- "for family = \"poisson\" `y` must be counts (non-negative whole numbers)"
  if (is.matrix(y) && ncol(y) == 1) y <- drop(y)
  if (!is.numeric(y) || !is.null(dim(y))) arg_error(expected, "; it is ", class(y)[1])
  if (length(y) != n) arg_error("`y` has length ", length(y), " but `x` has ", n, " rows")
  if (anyNA(y)) arg_error("`y` contains NA or NaN (first at position ", which(is.na(y))[1], ")")
  bad <- which(!is.finite(y) | y < 0 | y != round(y))
  if (length(bad)) {
    rates <- !is.null(weights) && all(is.finite(y) & y >= 0)
    arg_error(expected, "; it has the value ", format(y[bad[1]]), " at position ", bad[1],
              if (rates) paste0(". For rates y = counts / exposure with `weights = exposure`, give the ",
                                "counts as `y` and the exposure as an offset: `offset = log(exposure)`, ",
                                "or `counts ~ ... + offset(log(exposure))` in a formula (the same likelihood)"))
  }
  if (all(y == 0)) arg_error("`y` is zero for every observation: there is no count to model")
  if (all(y == y[1])) arg_error("`y` is constant: there is nothing to explain")
  as.numeric(y)
}

# Standardized units for a likelihood family: the columns of x as for the
# linear model, y unchanged (it is not centred or scaled: the intercept is
# fitted, and the likelihood has no unit of y). The negative log-likelihood
# has no unit either, so λ converts only through the common column scale
# when `standardize = FALSE`. The design X̃ is the one held by data_units
# over x in place, dense or sparse; it is never formed. The offset is part
# of the linear predictor.
likelihood_units <- function(x, y, standardize, names, weights = NULL, offset = NULL, moments = NULL) {
  units <- data_units(x, y, standardize, names, weights, moments)
  units$offset <- if (is.null(offset)) numeric(length(y)) else offset
  units$eta_offset <- units$offset
  units$enet_scale <- 1
  units$penalty_unit <- units$penalty_unit / units$y_scale
  units$y <- y
  units$y_center <- 0
  units$y_scale <- 1
  units
}

# A selected variable that alone separates the classes of a binary outcome
# (every case on one side of a cut-off), or a set that does so together
# (fitted probabilities numerically 0 or 1), has no finite refit. A row that
# the offset alone puts near 0 or 1 is not a sign of separation: a row counts
# only when the covariates and the intercept (`linear`, the linear predictor
# less the offset) would put it at the limit by themselves.
binomial_refit_check <- function(XE, y, weights, mu, converged, E, names, linear = NULL,
                                 offset = NULL) {
  limit <- 10 * .Machine$double.eps
  # Rows with successes against rows with failures (a row of grouped data
  # with both is on both sides).
  single <- E[vapply(seq_along(E), function(k) {
    x1 <- XE[y > 0 & weights > 0, k + 1]
    x0 <- XE[y < 1 & weights > 0, k + 1]
    max(x0) <= min(x1) || max(x1) <= min(x0)
  }, logical(1))]
  if (length(single)) {
    stop("the selected variable(s) ", paste(format_columns(names, single), collapse = ", "),
         " separate the classes of `y` (every case lies on one side of a cut-off), so the ",
         "refit has no finite coefficient; remove the variable(s) from `x` or model them ",
         "otherwise", call. = FALSE)
  }
  at_limit <- mu < limit | mu > 1 - limit
  if (!is.null(linear)) {
    alone <- stats::plogis(linear)
    at_limit <- at_limit & (alone < limit | alone > 1 - limit)
  }
  if (!converged || any(at_limit)) {
    stop("the selected variables ", paste(format_columns(names, E), collapse = ", "),
         " together separate the classes of `y` (the refit gives fitted probabilities ",
         "numerically 0 or 1), so the refit has no finite coefficients; use a larger `lambda` ",
         "or fewer variables", offset_hint(offset), call. = FALSE)
  }
}

poisson_refit_check <- function(XE, y, weights, mu, converged, E, names, linear = NULL,
                                offset = NULL) {
  at_limit <- mu < 10 * .Machine$double.eps
  if (!is.null(linear)) at_limit <- at_limit & exp(linear) < 10 * .Machine$double.eps
  if (!converged || any(at_limit)) {
    stop("the refit of the Poisson model on the selected variables ",
         paste(format_columns(names, E), collapse = ", "),
         " does not converge (fitted means run to zero where the counts are zero), so its ",
         "coefficients are not finite; use a larger `lambda` or fewer variables", offset_hint(offset),
         call. = FALSE)
  }
}

# The refit of a likelihood family in the user's units (see selected_refit()):
# y is not rescaled, and the linear predictor and means are glm()'s.
likelihood_report_refit <- function(units, model, kept) {
  refit <- model$refit
  selected_refit(units, refit$E - 1L, kept, c(refit$intercept, refit$beta), refit$eta, refit$mu, units$y)
}

# The linear predictors of one fit differ by at least the spread of the
# offset (an intercept shifts them all alike). e^η overflows beyond
# log(.Machine$double.xmax) ≈ 709.8, and the information and the objective's
# rounding carry squares of the means (or odds), e^2η: an offset that spreads
# beyond half of it leaves some row with terms of infinity or exactly 0, and
# a likelihood that cannot be computed in double precision. Rows of zero
# weight do not count.
check_offset_span <- function(offset, weights = NULL) {
  rows <- if (is.null(weights)) seq_along(offset) else which(weights > 0)
  if (!length(rows)) return(invisible())
  low <- rows[which.min(offset[rows])]
  high <- rows[which.max(offset[rows])]
  span <- offset[high] - offset[low]
  bound <- log(.Machine$double.xmax) / 2
  if (span > bound) {
    arg_error("`offset` spreads over ", signif(span, 4), " (from ", signif(offset[low], 4), " at row ", low,
              " to ", signif(offset[high], 4), " at row ", high, "): the model cannot be computed in double ",
              "precision beyond a spread of ", round(bound, 1), " on the scale of the linear predictor ",
              "(e^(2 * 354.9) overflows); rescale or correct the offset")
  }
  invisible()
}

# The end of a refusal that an offset far from the rest of the data can
# cause: the covariates must then undo it on its rows, with coefficients as
# large as the offset. Empty without an offset.
offset_hint <- function(offset) {
  if (is.null(offset) || all(offset == 0)) return("")
  paste0("; or the `offset` (from ", signif(min(offset), 4), " to ", signif(max(offset), 4),
         ") puts rows where no finite coefficients bring their fitted values to the data: check its scale")
}

# Prior weights that are counts of observations (whole numbers, not all 1).
whole_weights <- function(weights) {
  !is.null(weights) && all(weights >= 1 & weights == round(weights)) && any(weights != 1)
}
