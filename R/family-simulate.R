# Simulating responses with a known truth, per response family, for
# design_check(). Each is a plain function of the family's name so that a
# family object (families of workflow-family.R) can carry it.
#
# A truth is a linear predictor η = a + Xβ and the mean μ = g⁻¹(η) of the
# family's canonical link: the identity (gaussian), the logit (binomial) or
# the log (poisson).

family_linkinv <- function(family) {
  switch(family, gaussian = identity, binomial = stats::plogis, poisson = exp)
}

# The intercept a of a truth with slopes β, given η = Xβ (any constant in η
# is absorbed by a): the one at which the mean response of the truth equals
# the observed one, Σ g⁻¹(a + η_i) = n·ȳ. With a canonical link and an
# intercept the refit's score equation in the intercept reads
# Σ (y_i − μ̄_i) = 0, so at the refit's slopes this is the refit's intercept
# exactly, and at β = 0 it is g(ȳ), the intercept-only fit.
#
# gaussian: a = ȳ − mean(η).
# poisson:  Σ e^(a + η_i) = n·ȳ, a = log ȳ − log mean(e^η), with the largest
#           η taken out of the exponentials so that none overflows.
# binomial: mean(plogis(a + η)) = ȳ has no closed form; the left side
#           increases in a and lies below ȳ at a = logit(ȳ) − max η and
#           above it at a = logit(ȳ) − min η, so the root is bracketed.
matching_intercept <- function(family, eta, y_mean, weights = rep(1, length(eta))) {
  average <- function(u) sum(weights * u) / sum(weights)
  switch(family,
    gaussian = y_mean - average(eta),
    poisson = {
      top <- max(eta)
      log(y_mean) - top - log(average(exp(eta - top)))
    },
    binomial = {
      centre <- stats::qlogis(y_mean)
      if (max(eta) == min(eta)) return(centre - eta[1])
      stats::uniroot(function(a) average(stats::plogis(a + eta)) - y_mean,
                     lower = centre - max(eta), upper = centre - min(eta), tol = 1e-12)$root
    }
  )
}

# The mean vector of the truth with slopes `beta` (on the original scale of
# the columns of `x`, dense or sparse) and the intercept that matches the
# mean response `y_mean` of the fit.
#
# A Cox model has no intercept and no mean: its truth is the linear
# predictor η = Xβ (the log relative hazards, offset included), centred.
truth_mean <- function(family, x, beta, y_mean, weights = NULL, offset = NULL) {
  eta <- design_product(x, beta) + (if (is.null(offset)) 0 else offset)
  if (family == "cox") return(eta - mean(eta))
  if (is.null(weights)) weights <- rep(1, length(eta))
  family_linkinv(family)(matching_intercept(family, eta, y_mean, weights) + eta)
}

# One response drawn from the family with mean `mean`: Gaussian noise of
# standard deviation `noise_sd`, independent 0/1 events with probabilities
# `mean`, or Poisson counts with expectations `mean`. The draws use the
# current random number stream, one value per observation.
simulate_response <- function(family, mean, noise_sd = NULL, weights = NULL) {
  n <- length(mean)
  switch(family,
    # An observation of prior weight v has variance σ²/v.
    gaussian = mean + noise_sd * stats::rnorm(n) / (if (is.null(weights)) 1 else sqrt(weights)),
    binomial = as.numeric(stats::rbinom(n, 1L, mean)),
    poisson = as.numeric(stats::rpois(n, mean))
  )
}
