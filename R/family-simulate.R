# Simulating responses with a known truth, for design_check(). A truth is a
# linear predictor η = a + Xβ (+ the offset); the family turns it into the
# mean of its responses (its `truth_mean`: the intercept a that keeps the
# mean response of the fit, then the inverse link; for Cox's model, which
# has neither, the centred η) and draws responses from that mean (its
# `simulate`).

# The mean vector of the truth with slopes `beta` (on the original scale of
# the columns of `x`, dense or sparse) and the intercept that matches the
# mean response `y_mean` of the fit, in the metric of its prior weights.
truth_mean <- function(family, x, beta, y_mean, weights = NULL, offset = NULL) {
  eta <- design_product(x, beta) + (if (is.null(offset)) 0 else offset)
  if (is.null(weights)) weights <- rep(1, length(eta))
  family$truth_mean(eta, y_mean, weights)
}
