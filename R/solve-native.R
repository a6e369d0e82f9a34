# The proximal Newton steps of solve_stage() taken natively, for a family
# that has them in compiled code (`proximal_newton`, Cox's): the whole
# iteration (derivatives, the pass over x for the gradient, the inner
# weighted lasso, the line search) in one call, then the same exact polish.
# The steps are solve_stage()'s; they hand over to the polish sooner
# (src/cox_newton.h says why), which finds the same solution to its
# tolerance. NULL when the inner solver could not take a step:
# solve_stage() then takes them all with its own solvers.
solve_native <- function(problem, max_newton = 100L) {
  steps <- list(beta = numeric(problem$p), first = TRUE, kkt = Inf)
  settle <- TRUE
  iterations <- 0L
  repeat {
    steps <- problem$family$proximal_newton(problem, steps$beta, steps$first, settle, steps$kkt, max_newton)
    if (steps$inner_failed) return(NULL)
    iterations <- iterations + steps$iterations
    # Short of the tolerance, the polish can still finish a solution that
    # rounding stopped near its optimum; one that is far from it has run off.
    # (A KKT violation that is not a number: the derivatives have left the
    # range of doubles.)
    converged <- isTRUE(steps$early || steps$kkt <= 1e-6 * problem$kkt_scale)
    if (!converged || !isFALSE(saturated(problem, steps$eta))) stop_no_solution(problem)
    # A polish from a point where the signs only seemed to have settled may
    # fail; the proximal steps then go on to the full tolerance.
    a <- problem$null_intercept
    polished <- if (steps$early) tryCatch(polish_stage(problem, a, steps$beta), error = function(e) NULL) else
      polish_stage(problem, a, steps$beta)
    if (!is.null(polished)) break
    settle <- FALSE
  }
  polished$iterations <- iterations
  polished
}
