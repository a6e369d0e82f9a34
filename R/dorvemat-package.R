#' dorvemat: selective inference after the randomized lasso
#'
#' Confidence intervals and p-values for the coefficients of the variables a
#' lasso selected, valid although the lasso chose which variables to look at.
#' Start with \code{\link{selective_lasso}}: one call fits the lasso to a
#' randomized copy of the data and reports, for each selected variable, an
#' estimate with a naive and a selective interval.
#'
#' @section Getting started:
#' \preformatted{
#' library(dorvemat)
#' cars <- transform(mtcars, cyl = factor(cyl))
#' fit <- selective_lasso(mpg ~ ., data = cars, seed = 1)
#' fit                        # estimates, naive and selective intervals
#' summary(fit)               # lm-like coefficient table
#' confint(fit, level = 0.9)  # selective intervals at another level
#' tidy(fit); glance(fit)     # data frames, as broom gives them
#' plot(fit)                  # or ggplot2::autoplot(fit)
#' }
#' The vignette, \code{vignette("dorvemat")}, walks through an analysis: what
#' the selective intervals mean, the choice of \code{lambda} and
#' \code{kappa}, what the seed does, \code{sigma}, screening, bounds and
#' penalty factors.
#'
#' @section The workflow:
#' \describe{
#'   \item{\code{\link{selective_lasso}}}{the fit, from a matrix or a formula,
#'     with glmnet's argument names.}
#'   \item{\code{\link{selective_lasso-methods}}}{\code{print},
#'     \code{summary}, \code{coef}, \code{vcov}, \code{nobs},
#'     \code{confint}, \code{as.data.frame}, \code{plot},
#'     \code{autoplot}.}
#'   \item{\code{\link{tidy.selective_lasso}}}{\code{tidy()} and
#'     \code{glance()}.}
#'   \item{\code{\link{selection_targets}}}{the true values of the targets
#'     in a simulation.}
#' }
#'
#' @section The low-level interface:
#' The numerical core is a C++ library of matrix-free linear operators,
#' constraint sets and conditional families, reached through the Rcpp module
#' \code{dorvemat_cpp}; \code{selective_lasso} is built on it. Its classes
#' and functions are documented for those who build their own selective
#' procedures; see \code{\link{dorvemat-low-level}}.
#'
#' @references Sun, T. and Zhang, C.-H. (2012). Scaled sparse linear
#'   regression. Biometrika 99, 879-898.
#' @seealso \code{citation("dorvemat")} to cite the package.
#' @useDynLib dorvemat, .registration = TRUE
#' @import methods Rcpp
"_PACKAGE"

Rcpp::loadModule("dorvemat_cpp", TRUE)

#' The low-level interface
#'
#' The building blocks of \code{\link{selective_lasso}}, for those who build
#' their own selective procedures. Most users need none of them.
#'
#' The classes are Rcpp class generators of the module \code{dorvemat_cpp}:
#' create objects with \code{new()}, for example \code{new(LinearOp, X)}, and
#' call their methods with \code{$}. Each has a section below.
#' \describe{
#'   \item{\code{LinearOp}}{matrix-free linear operators (a dense
#'     matrix, or a Gram matrix \eqn{X^T W X + D} never formed);
#'     \code{DesignCpp} a design matrix read in place, centred and scaled
#'     implicitly, with the Gram operators over it.}
#'   \item{\code{AffineConstraints}}{the Gaussian model of a randomized
#'     selection \eqn{\{A (Z + \omega) \le b\}};
#'     \code{AffineConstraintsContrast} the decomposition of an
#'     estimator under it; \code{TruncatedGaussian} a closed-form
#'     truncated Gaussian weight.}
#'   \item{\code{DiscreteFamily}, \code{WeightedGaussianFamily}}{
#'     the conditional laws from which selective intervals and p-values are
#'     computed.}
#' }
#' The functions that build a lasso's selection event have pages of their
#' own: \code{\link{lasso_post_selection_constraints}} the selection event of
#' a solved weighted lasso, \code{\link{selection_coordinates_cpp}} its
#' coordinates, \code{\link{screened_selection_cpp}} the screening of the
#' inactive variables, and \code{\link{column_moments}} the centre and scale
#' of a design.
#' @name dorvemat-low-level
#' @family low-level interface
#' @keywords internal
NULL
