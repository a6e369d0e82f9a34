#' Selection event of a solved weighted lasso
#'
#' Turns a solution of the weighted lasso with optional box bounds,
#' \deqn{\hat\beta = \arg\min_{L \le \beta \le U} \tfrac12 \beta^T Q \beta -
#'   \beta^T z + \sum_i D_i |\beta_i|,}
#' into the affine description \eqn{\{z : A z \le b\}} of its selection event:
#' the set of data vectors \eqn{z} (on the scale of the gradient) for which the
#' lasso keeps the same active set, the same signs and the same held values of
#' its inactive coordinates.
#'
#' A coordinate within \code{tol} of zero is inactive at zero (even when it sits
#' at a bound); otherwise a coordinate within \code{tol} of its upper or lower
#' bound is inactive at that bound; every other coordinate is active. With
#' \eqn{W = Q_{EE}^{-1}}, the active coefficients are \eqn{W z_E - c} and the
#' inactive scores \eqn{S z + d}; the rows of \code{A} state that every active
#' coefficient keeps its sign and its bounds, and that every inactive score
#' stays in the interval allowed by the optimality conditions at its held
#' value. \code{Q} is applied \eqn{m + 2} times at most (\eqn{m} active
#' variables) and is never formed densely.
#'
#' @param beta_hat numeric vector of length \eqn{p}, the lasso solution.
#' @param G the gradient at \code{beta_hat}; accepted but not used.
#' @param Q the \eqn{p \times p} symmetric Hessian-like operator: a numeric
#'   matrix or a \code{\link{LinearOp}}.
#' @param D_diag numeric vector of length \eqn{p}, the penalty weights.
#' @param L,U numeric vectors of length \eqn{p} with the lower and upper
#'   bounds, or \code{numeric(0)} for none.
#' @param tol tolerance of the zero and at-bound tests.
#' @return A list with elements \code{A} (the constraint operator, a
#'   \code{LinearOp}), \code{score} (the inactive score operator \eqn{S}, a
#'   \code{LinearOp}), \code{b}, \code{E} and \code{E_c} (0-based active and
#'   inactive positions), \code{s_E} (signs of the active coefficients),
#'   \code{v_Ec} (values at which the inactive coordinates are held) and
#'   \code{W}.
#'   An error is raised when a length does not match \code{nrow(Q)} or when
#'   \eqn{Q_{EE}} is singular.
#' @name lasso_post_selection_constraints
#' @family low-level interface
#' @keywords internal
#' @examples
#' Q <- matrix(c(2, 0.5, 0, 0.5, 2, 0.5, 0, 0.5, 2), 3)
#' beta_hat <- c(0.75, 0, 0)
#' event <- lasso_post_selection_constraints(beta_hat, numeric(0), Q,
#'                                           rep(1, 3), numeric(0), numeric(0))
#' event$E
#' # the data vector that produced beta_hat lies in its own selection event
#' z <- drop(Q %*% beta_hat) + c(1, 0.2, -0.3)
#' all(event$A$multiply(z) <= event$b)
#' @export lasso_post_selection_constraints
NULL

#' Selection coordinates of a lasso fit
#'
#' \code{selection_coordinates_cpp} expresses quantities of a lasso fit as
#' affine functions \eqn{\eta^T z + \mathrm{offset}} of the data, built from
#' the refit coefficients \eqn{W z_E} and the inactive scores \eqn{S z}. In
#' the basis \code{"refit"} they are taken as such; in the basis
#' \code{"lasso"} they are shifted so that at \eqn{z = } \code{Z_noisy} the
#' coefficients are \code{beta_hat} on \eqn{E} and the scores are
#' \code{-G_hat} on \eqn{E^c}.
#'
#' Methods of the returned \code{SelectionCoordinatesCpp} object (positions are
#' 0-based, as in \code{E} and \code{E_c}):
#' \describe{
#'   \item{\code{$contrast(a_E, a_Ec)}}{\eqn{\eta} with
#'     \eqn{\eta^T z = a_E^T W z_E + a_{Ec}^T S z}; either vector may be
#'     empty.}
#'   \item{\code{$estimand(a_E, a_Ec, basis)}}{the list (\code{eta},
#'     \code{offset}) of class \code{"ContrastEstimand"}.}
#'   \item{\code{$inactive_score(j, basis)}, \code{$inactive_coef(j, basis)}}{the
#'     estimand of the inactive score of variable \code{j}, and that score
#'     divided by \eqn{S_{jj}} (the coefficient of \code{j} in the refit on
#'     \eqn{E \cup \{j\}}).}
#'   \item{\code{$inactive_S(J)}}{the Schur-complement diagonals
#'     \eqn{S_{jj} = Q_{jj} - Q_{jE} W Q_{Ej}}, cached across calls. With the
#'     diagonal of \eqn{Q} known and more new variables than active ones, they
#'     cost \eqn{m} applications of \eqn{Q} for the whole batch, otherwise one
#'     per variable.}
#'   \item{\code{$refit_coef(v)}, \code{$refit_score(v)}}{\eqn{W v_E} and
#'     \eqn{S v}.}
#'   \item{\code{$lasso_coef_offset()}, \code{$lasso_score_offset()}}{the
#'     offsets of the \code{"lasso"} basis.}
#'   \item{\code{$E()}, \code{$E_c()}, \code{$score_operator()}}{the active and
#'     inactive positions and the score operator.}
#' }
#'
#' @param score the \code{score} element returned by
#'   \code{\link{lasso_post_selection_constraints}}.
#' @param Z_noisy,beta_hat,G_hat numeric vectors of length \eqn{p}: the data
#'   the lasso was solved on, its solution and the gradient there.
#' @param Q_diag the diagonal of \eqn{Q}, or \code{numeric(0)}; for a dense
#'   \eqn{Q} it is read from the matrix when not given.
#' @return A \code{SelectionCoordinatesCpp} object.
#' @name selection_coordinates_cpp
#' @family low-level interface
#' @keywords internal
#' @examples
#' Q <- matrix(c(2, 0.5, 0, 0.5, 2, 0.5, 0, 0.5, 2), 3)
#' beta_hat <- c(0.75, 0, 0)
#' z <- drop(Q %*% beta_hat) + c(1, 0.2, -0.3)
#' G_hat <- drop(Q %*% beta_hat) - z
#' event <- lasso_post_selection_constraints(beta_hat, G_hat, Q,
#'                                           rep(1, 3), numeric(0), numeric(0))
#' coords <- selection_coordinates_cpp(event$score, z, beta_hat, G_hat, numeric(0))
#' target <- coords$estimand(1, numeric(0), "lasso")
#' sum(target$eta * z) + target$offset  # beta_hat[1]
#' coords$inactive_S(coords$E_c())
#' @export selection_coordinates_cpp
NULL

#' @rdname selection_coordinates_cpp
#' @name SelectionCoordinatesCpp
#' @aliases Rcpp_SelectionCoordinatesCpp-class
#' @export SelectionCoordinatesCpp
NULL

#' Screening of the inactive variables
#'
#' \code{screened_selection_cpp} adds the event of screening the inactive
#' variables by the size of their gradient \eqn{g = } \code{G_hat} on
#' \eqn{E^c} (as a function of the data, \eqn{g(z) = -(S z + o)} with
#' \eqn{o} the score offset of \code{coords}) to a lasso's selection event.
#' Exactly one rule is given: a \code{threshold} (variables with
#' \eqn{|g_j| > } \code{threshold} are kept) or \code{top_k} (the \code{top_k}
#' largest \eqn{|g_j|}, ties going to the lower position). Under top-k
#' screening, \code{conditioning = "exact"} conditions on every kept score
#' beating every dropped one, and \code{"first_dropped"} on every kept score
#' beating the first dropped one, which beats the others.
#'
#' Exact conditioning needs \eqn{2k(p - m - k)} rows (\eqn{k} =
#' \code{top_k}, \eqn{m} active variables), which grows with \eqn{k p}:
#' above 10 000 000 rows (about 1 GB) it is refused before anything is
#' allocated, with an error that gives the number of rows it would take;
#' \code{"first_dropped"} needs about \eqn{2(p - m)} rows and has no such
#' limit. \code{A_lasso} must have \eqn{p} columns, as many as the score
#' of \code{coords}.
#'
#' Methods of the returned \code{ScreenedSelectionCpp} object, none taking
#' arguments: \code{$screened()} (kept variables, 0-based, in decreasing
#' magnitude), \code{$screened_signs()}, \code{$first_dropped()} (\code{-1}
#' when none) and \code{$first_dropped_sign()}, \code{$observed_feasible()}
#' (whether \code{Z_noisy} satisfies the screening rows), \code{$A()} and
#' \code{$b()} (the lasso rows with the screening rows below them) and
#' \code{$A_screen()}, \code{$b_screen()} (the screening rows alone).
#'
#' @param A_lasso,b_lasso the lasso's selection event, as returned by
#'   \code{\link{lasso_post_selection_constraints}}.
#' @param coords a \code{SelectionCoordinatesCpp} object of the same fit.
#' @param G_hat,Z_noisy numeric vectors of length \eqn{p}.
#' @param threshold a number, or \code{NA} when screening by \code{top_k}.
#' @param top_k an integer, or \code{NA} when screening by \code{threshold}.
#' @param conditioning \code{"first_dropped"} or \code{"exact"}.
#' @return A \code{ScreenedSelectionCpp} object.
#' @name screened_selection_cpp
#' @family low-level interface
#' @keywords internal
#' @examples
#' Q <- diag(4)
#' beta_hat <- c(1.5, 0, 0, 0)
#' z <- c(2.5, 0.9, -0.4, 0.1)
#' G_hat <- drop(Q %*% beta_hat) - z
#' event <- lasso_post_selection_constraints(beta_hat, G_hat, Q,
#'                                           rep(1, 4), numeric(0), numeric(0))
#' coords <- selection_coordinates_cpp(event$score, z, beta_hat, G_hat, numeric(0))
#' screen <- screened_selection_cpp(event$A, event$b, coords, G_hat, z,
#'                                  NA, 1L, "first_dropped")
#' screen$screened()
#' screen$first_dropped()
#' all(screen$A()$multiply(z) <= screen$b() + 1e-8)
#' @export screened_selection_cpp
NULL

#' @rdname screened_selection_cpp
#' @name ScreenedSelectionCpp
#' @aliases Rcpp_ScreenedSelectionCpp-class
#' @export ScreenedSelectionCpp
NULL
