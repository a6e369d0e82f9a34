# Builds the selection event of the polished solution, optionally screens,
# and runs inference for every target. Works on the centred (and scaled)
# variables; positions are 0-based like the module's.
selection_inference <- function(problem, sol, model, screen, settings, names, x_scale) {
  event <- event_stage(problem, sol, model, screen)
  infer_stage(problem, sol, model, event, settings, names, x_scale)
}

# The selection event {A·Z_noisy ≤ b} of the polished solution, from its
# status, with the screening rows stacked below; E the 0-based selected set
# and `screened` the screened-in variables.
event_stage <- function(problem, sol, model, screen) {
  n <- problem$n
  beta <- sol$beta
  G <- sol$gradient
  Q <- model$Q
  # The classification tolerance must be below every active coefficient and
  # every distance of an active coefficient to its bound, and far above the
  # KKT accuracy of the polished solution; the free coordinates are the
  # solve stage's status.
  active <- sol$status$free
  gaps <- c(abs(beta[active]), beta[active] - problem$lower[active], problem$upper[active] - beta[active])
  tol <- min(1e-6, gaps / 2)
  # Bounds that are all infinite are passed as none (lower ≤ 0 ≤ upper).
  lower <- if (max(problem$lower) == -Inf) numeric(0) else problem$lower
  upper <- if (min(problem$upper) == Inf) numeric(0) else problem$upper
  event <- lasso_post_selection_constraints(beta, G, Q, problem$pen, lower, upper, tol)
  Z_noisy <- model$Z_noisy
  coords <- selection_coordinates_cpp(event$score, Z_noisy, beta, G, Q$diagonal())
  A <- event$A
  b <- event$b
  screened <- integer(0)
  if (!is.null(screen)) {
    # The screening threshold is given on the scale of lambda; the inactive
    # scores of the module are n times larger.
    selection <- screened_selection_cpp(A, b, coords, G, Z_noisy, n * screen$threshold,
                                        screen$top_k, screen$conditioning)
    A <- selection$A()
    b <- selection$b()
    screened <- selection$screened()
  }
  A_z_noisy <- A$multiply(Z_noisy)
  # The event has two rows per inactive variable; these checks take its
  # extremes without making more vectors of its length.
  violation <- max(0, A_z_noisy - b)
  if (violation > 1e-6 * max(1, b, -min(0, b))) {
    stop("internal error: the randomized data violate their own selection event by ",
         signif(violation, 3), call. = FALSE)
  }
  new_stage("event", list(A = A, b = b, E = event$E, screened = screened, A_z_noisy = A_z_noisy),
            c("A", "b", "E", "screened", "A_z_noisy"))
}
