#' @name dorvemat-low-level
#' @rdname dorvemat-low-level
#' @section DiscreteFamily (discrete exponential families):
#' \code{DiscreteFamily} is the one-parameter exponential family on a finite
#' support \eqn{t_1, \dots, t_n} with base weights \eqn{w_i}:
#' \deqn{P_\theta(T = t_i) = w_i e^{\theta t_i} / Z(\theta), \quad
#'   Z(\theta) = \sum_j w_j e^{\theta t_j}.}
#'
#' \describe{
#'   \item{\code{new(DiscreteFamily, t, w, theta)}}{the family on the support
#'     \code{t} with weights \code{w} (of the same length), at the natural
#'     parameter \code{theta}. The support is sorted ascending, ties by weight;
#'     atoms at equal points stay separate. The weights are normalised to sum
#'     1, so that \eqn{Z(0) = 1}. They must be finite and non-negative, not
#'     all zero (atoms of weight 0 have probability 0).}
#' }
#'
#' The family caches its probabilities at a current natural parameter. Every
#' method that takes \code{theta} makes it the current one. At a natural
#' parameter so large that \eqn{\theta t} overflows, the law is the limit
#' point mass on the largest (or, for \eqn{\theta < 0}, smallest) support
#' point of positive weight.
#'
#' Methods:
#' \describe{
#'   \item{\code{$get_theta()}, \code{$set_theta(theta)}}{read or move the
#'     current natural parameter.}
#'   \item{\code{$get_partition()}}{\eqn{Z} at the current parameter.}
#'   \item{\code{$pdf(theta)}}{the probabilities, in ascending support order
#'     (not in the order of \code{t}).}
#'   \item{\code{$cdf(theta, x, tie_weight)}}{\eqn{P_\theta(T < x) +}
#'     \code{tie_weight} \eqn{\cdot P_\theta(T = x)}.}
#'   \item{\code{$ccdf(theta, x, tie_weight)}}{\eqn{P_\theta(T > x) +}
#'     \code{tie_weight} \eqn{\cdot P_\theta(T = x)}. Both are \code{NaN} at
#'     \code{x = NaN} and, for a \code{tie_weight} in [0, 1], lie in [0, 1].}
#'   \item{\code{$equal_tailed_interval(observed, alpha, tol)}}{the
#'     equal-tailed \eqn{1 - \alpha} confidence interval for \eqn{\theta}:
#'     the solutions of \eqn{P_\theta(T \le observed) = 1 - \alpha/2} (lower
#'     end) and \eqn{= \alpha/2} (upper end), found by bisection to the width
#'     \code{tol}. The search starts from the mean plus and minus 20 standard
#'     deviations of \eqn{T} at the current parameter and widens that bracket
#'     when a solution lies outside it. When no parameter reaches a level (the
#'     observed value lies below the support, or the support is one point),
#'     that end is the end of the starting bracket closer to the level.
#'     \code{alpha} must lie strictly between 0 and 1 and \code{observed}
#'     must not be \code{NaN}.}
#' }
#'
#' @aliases DiscreteFamily Rcpp_DiscreteFamily-class
#' @examples
#' # DiscreteFamily
#' fam <- new(DiscreteFamily, c(2, 1, 2), c(1, 1, 2), 0)
#' fam$pdf(0)
#' fam$cdf(0, 2, 0.5)
#' fam$ccdf(0, 2, 0.5)
#' t <- 0:10
#' binom <- new(DiscreteFamily, t, choose(10, t), 0)
#' # Interval for the log-odds after 3 successes in 10 trials
#' binom$equal_tailed_interval(3, 0.1, 1e-8)
#' @export DiscreteFamily
NULL

#' @name dorvemat-low-level
#' @rdname dorvemat-low-level
#' @section WeightedGaussianFamily (Gaussian families reweighted by selection probabilities):
#' \code{WeightedGaussianFamily} gives p-values and confidence intervals for
#' the mean \eqn{\mu} of a statistic \eqn{T \sim N(\mu, \sigma^2)} that was
#' observed only because a selection event happened. The selection enters as
#' a product of selection-probability functions of \eqn{T}. The law used for
#' inference is the Gaussian density times these functions, discretised on
#' an equally spaced grid of \code{n_grid} points from
#' \code{center - width * sigma} to \code{center + width * sigma}.
#'
#' \describe{
#'   \item{\code{new(WeightedGaussianFamily, observed, sigma, weight_fns,
#'     width, n_grid)}}{\code{observed} is the observed (finite) value of
#'     \eqn{T},
#'     \code{sigma} its standard deviation (positive and finite),
#'     \code{weight_fns} a list of R functions, \code{width} the half-width of
#'     the grid in units of \code{sigma} (non-negative and finite) and
#'     \code{n_grid} the number of grid points (an integer, at least 1). Each
#'     weight function is called with the whole grid as its only argument and
#'     must return one non-negative number per grid point. Values below
#'     1e-16 count as 1e-16.}
#' }
#'
#' Every call builds the grid afresh and calls each weight function once.
#' An error inside a weight function is reported as an R error; a weight
#' function that returns \code{NaN} leaves the law undefined, and the
#' p-value and interval are \code{NaN}.
#'
#' The computations run in standard units \eqn{(t - center) / \sigma}, so
#' every result is equivariant under the units of \eqn{T}: multiplying
#' \code{observed}, \code{sigma}, \code{center} and \code{null_value} by
#' \eqn{c} (and reading the weight functions in the new units) multiplies
#' the interval by \eqn{c} and leaves the p-values unchanged, for any
#' positive finite \code{sigma}. The ends of the interval are found to
#' \eqn{10^{-6}\sigma}.
#'
#' Methods:
#' \describe{
#'   \item{\code{$pvalue(null_value, alternative, center)}}{the p-value for
#'     \eqn{\mu =} \code{null_value} against \code{"less"}
#'     (\eqn{P(T \le observed)}), \code{"greater"} (\eqn{P(T > observed)}) or
#'     \code{"twosided"} (twice the smaller of the two tails). The grid is
#'     centred at \code{center}, or at \code{null_value} when \code{center}
#'     is \code{NA}. \code{null_value} and \code{center} (unless \code{NA})
#'     must be finite. The p-value lies in [0, 1].}
#'   \item{\code{$interval(center, level)}}{the equal-tailed confidence
#'     interval for \eqn{\mu} at the given \code{level}, strictly between 0
#'     and 1. The grid is centred at \code{center}, or at \code{observed}
#'     when \code{center} is \code{NA}.}
#' }
#'
#' @aliases WeightedGaussianFamily Rcpp_WeightedGaussianFamily-class
#' @examples
#' # WeightedGaussianFamily
#' # No selection: the Gaussian p-value and interval
#' plain <- new(WeightedGaussianFamily, 1.5, 1, list(), 10, 2001L)
#' plain$pvalue(0, "greater", NA)
#' pnorm(1.5, lower.tail = FALSE)
#' plain$interval(NA, 0.9)
#'
#' # T was reported only because it exceeded 1
#' selected <- new(WeightedGaussianFamily, 1.5, 1, list(function(t) as.numeric(t > 1)),
#'                 10, 2001L)
#' selected$pvalue(0, "greater", NA)
#' selected$interval(NA, 0.9)
#' @export WeightedGaussianFamily
NULL
