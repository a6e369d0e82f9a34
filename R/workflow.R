#' Selective inference after the randomized lasso
#'
#' Fits a lasso to a randomized copy of the data and returns, for every
#' variable it selects, an estimate with a naive and a selective confidence
#' interval and a selective p-value. The selective intervals and p-values are
#' valid although the lasso chose the variables: they are computed from the
#' law of the estimate given that the lasso made the selection it made.
#'
#' @section The workflow:
#' \enumerate{
#'   \item \code{x} and \code{y} are centred (and, with \code{standardize =
#'     TRUE}, the columns of \code{x} scaled to unit standard deviation, with
#'     divisor n as in glmnet). \eqn{Z = X^T y} is Gaussian with covariance
#'     \eqn{\Sigma = \sigma^2 X^T X}, held as a Gram operator.
#'   \item A randomization \eqn{\omega} is drawn, with covariance
#'     \eqn{\kappa \Sigma} (the default; \eqn{\omega = X^T \xi} with
#'     \eqn{\xi \sim N(0, \kappa \sigma^2 I_n)}) or \eqn{\tau^2 I} when
#'     \code{tau} is given.
#'   \item The randomized lasso
#'     \deqn{\min_\beta \frac12 \beta^T Q \beta - (Z + \omega)^T \beta +
#'       n \lambda \sum_j D_j |\beta_j|, \quad Q = X^T X + \epsilon I,}{
#'       min ½ β'Qβ − (Z + ω)'β + nλ Σ D_j |β_j|,  Q = X'X + εI,}
#'     subject to the box bounds, is solved and
#'     its KKT equations are solved exactly on the active set.
#'   \item The selection event is written as \eqn{\{A (Z + \omega) \le b\}}
#'     (\code{\link{lasso_post_selection_constraints}}), with screening rows
#'     stacked below when \code{screen} is given.
#'   \item For each selected variable the target is its coefficient in the
#'     least-squares refit on the selected variables,
#'     \eqn{\theta_j = e_j^T (X_E^T X_E + \epsilon I)^{-1} X_E^T E[y]}; for a
#'     screened-in variable its coefficient in the refit on the selected
#'     variables plus itself. The estimate is the same contrast of the
#'     observed data. Its law given the selection is a Gaussian reweighted by
#'     the probability of the selection event given the estimate, which is
#'     integrated out over the randomization in closed form.
#' }
#'
#' @section Scale of lambda:
#' \code{lambda} is on glmnet's scale: the lasso term is
#' \eqn{n \lambda \sum_j D_j |\beta_j|} against \eqn{\frac12 \|y - X\beta\|^2},
#' so \code{selective_lasso(x, y, lambda = l, kappa = tiny)} selects what
#' \code{glmnet(x, y, lambda = l)} selects, with the same \code{standardize}. As in glmnet, the penalty factors are rescaled to sum to the number of
#' variables, and with \code{standardize = TRUE} the penalty applies to the
#' standardized coefficients. The default is
#' \eqn{\lambda = \sqrt{2 \log p}\, \bar s / n}, where \eqn{\bar s^2} is the
#' mean variance of the randomized scores \eqn{Z_j + \omega_j} under the global
#' null: the level at which a pure-noise variable is rarely selected.
#'
#' @section Cross-validated lambda:
#' With \code{lambda = "lambda.1se"} or \code{"lambda.min"}, \eqn{\lambda} is
#' chosen by \code{glmnet::cv.glmnet()} with glmnet's rules, but on a
#' randomized copy of the response rather than on \code{y}. With
#' \eqn{\omega = X^T \xi} the randomized problem is the lasso of
#' \eqn{y^* = y + \xi / v} (\eqn{v} the prior weights): \eqn{Z + \omega =
#' X^T V y^*} for the linear model, and for a binomial or Poisson fit the
#' negative log-likelihood with \eqn{y^*} in place of \code{y}. The
#' cross-validation runs on \eqn{y' = y + \xi' / v}, \eqn{\xi'} drawn as
#' \eqn{\xi} but independently of it (for a likelihood a response outside the
#' family's range, which glmnet takes through a family object). \eqn{y'} has
#' the noise of \eqn{y^*}, so \eqn{\lambda} is tuned to the problem the
#' selection solves, and \eqn{\lambda} is independent of the randomization
#' given \code{y}, so the selective law's integral over \eqn{\omega} is
#' untouched; its dependence on \code{y}, which the law does not condition
#' on, is damped by \eqn{\xi'}. See the README for the coverage of this
#' choice beside cross-validation on \code{y} and on \eqn{y^*}. \eqn{\xi'}
#' and the folds (\code{nfolds}, drawn as cv.glmnet draws them) come from the
#' seed's stream after \eqn{\xi}, so that \code{update(fit)} repeats the fit,
#' and the fit equals the fit at the \eqn{\lambda} it chose with the same
#' seed. A \code{cv.glmnet} object gives its \code{lambda.1se}, taken as
#' fixed. The rule and the value are in \code{fit$lambda_rule} and are
#' printed.
#'
#' @section Constant and empty columns:
#' A column of \code{x} without variation (an empty column of a sparse
#' document-term or genotype matrix, say) is zero once centred: the lasso
#' never selects it, and glmnet gives it the coefficient 0. It is left out of
#' the selection with one message, and the fit is the fit on the other
#' columns: the default \eqn{\lambda}, the rescaling of the penalty factors
#' and the screening count only those. \code{penalty.factor}, the limits and
#' \code{contrasts} are still given for all columns of \code{x}; a contrast
#' that names a left-out column is left out like any contrast of a variable
#' the lasso did not report. The coefficient of a left-out column is 0, and
#' \code{selection_targets()} and \code{design_check()} take the whole design.
#'
#' @section The elastic net:
#' With \code{alpha} below 1 the penalty is glmnet's elastic net,
#' \deqn{n \lambda \sum_j D_j \left(\alpha |\beta_j| + \frac{1 - \alpha}{2}
#'   \beta_j^2\right),}{nλ Σ D_j (α|β_j| + (1 − α)β_j²/2),}
#' so \code{selective_lasso(x, y, alpha = a, lambda = l, kappa = tiny)}
#' selects what \code{glmnet(x, y, alpha = a, lambda = l)} selects, with the
#' same \code{standardize}, for every family. For \code{family = "gaussian"}
#' glmnet solves the elastic net for \code{y} divided by its standard
#' deviation \eqn{s_y} (divisor n, weighted with \code{weights}) and scales
#' the coefficients back, so that its quadratic part is
#' \eqn{(1 - \alpha)\beta_j^2 / (2 s_y)} in the units of \code{y}; the fit
#' does the same, so that its selection is glmnet's. The quadratic part is a ridge
#' of the randomized problem, \eqn{n\lambda(1 - \alpha) D_j} on the diagonal
#' of \eqn{Q} next to \eqn{\epsilon}: it shapes the selection and its event,
#' while the targets and estimates stay the refit on the selected variables,
#' without any ridge. As glmnet's largest \eqn{\lambda} is divided by
#' \eqn{\alpha}, so is the default \eqn{\lambda}: the \eqn{l_1} part of
#' the default penalty, which decides whether a variable leaves zero, is the
#' lasso's whatever \eqn{\alpha}. \code{alpha = 0}, the ridge, selects no
#' variable and is refused. On strongly correlated designs the elastic net
#' selects groups of correlated variables where the lasso picks one of them.
#'
#' @section Binary and count responses:
#' With \code{family = "binomial"} (logistic regression) or
#' \code{"poisson"} (log-linear counts) the same workflow runs on the
#' negative log-likelihood: the randomized problem is
#' \deqn{\min_{a, \beta} \mathrm{NLL}(a, \beta) + n \lambda \sum_j D_j
#'   |\beta_j| - \omega^T \beta + \frac{\epsilon}{2} \|\beta\|^2}{
#'   min NLL(a, β) + nλ Σ D_j |β_j| − ω'β + (ε/2)‖β‖²}
#' over an unpenalized intercept \eqn{a} and the slopes, within the box
#' bounds (glmnet's scale of \eqn{\lambda}: glmnet minimises NLL/n plus the
#' penalty). The randomization is \eqn{\omega = X^T \xi}{ω = X'ξ} with
#' \eqn{\xi \sim N(0, \kappa w_0 I)}{ξ ~ N(0, κ w0 I)} centred, \eqn{w_0}
#' the working weight of the intercept-only model, so that its covariance is
#' \eqn{\kappa} times the Fisher information of the slopes under the global
#' null; \eqn{\xi} is drawn from a L'Ecuyer-CMRG stream seeded from
#' \code{seed}, so that it never repeats the numbers of data simulated
#' under the same seed. It is solved by proximal Newton steps (each a
#' weighted lasso, solved by the package's coordinate descent on \code{x} in
#' place, with a line search that makes every step a descent step) and
#' polished by Newton steps on the active set until its KKT conditions hold
#' to rounding accuracy; a solution that misses them stops the fit. When the
#' randomized responses are separated by the variables the penalty lets in,
#' the randomized problem has no usable solution (its fitted probabilities
#' run to 0 or 1) and the fit stops, naming \code{lambda}.
#'
#' Inference uses the standard large-sample argument. Let \eqn{\bar\beta}
#' be the unpenalized GLM refit on the selected set \eqn{E} (as
#' \code{glm()} computes it), \eqn{\bar\mu} its fitted means and \eqn{W}
#' its working weights (\eqn{\mu(1-\mu)} or \eqn{\mu}), and let
#' \eqn{\check X} be the design centred in the \eqn{W} metric (which
#' profiles out the intercept). Near the refit the score of the slopes is
#' \eqn{\check X^T(y - \bar\mu) - \check X^T W \check X (\beta -
#' \bar\beta)}{X'(y − μ̄) − X'WX(β − β̄)}, so the KKT conditions of the
#' randomized problem are, to first order, those of the linear workflow,
#' \eqn{Q\hat\beta - (Z + \omega) + s = 0} with \eqn{s} a subgradient
#' of the penalty, for
#' \deqn{Q = \check X^T W \check X + \epsilon I, \quad Z = \check X^T W
#'   \check X \bar\beta + \check X^T (y - \bar\mu).}{Q = X'WX + εI,
#'   Z = X'WXβ̄ + X'(y − μ̄).}
#' The selection event is therefore affine in \eqn{Z + \omega}, as for the
#' linear model. \eqn{Z_E = \Sigma_{EE} \bar\beta_E / \phi} carries the refit and
#' \eqn{Z_{-E}} the inactive scores; they are asymptotically Gaussian with
#' covariance \eqn{\Sigma = \phi \check X^T W \check X}{Σ = φ X'WX}
#' (the Fisher information; \eqn{\phi} the dispersion), independent of
#' \eqn{\omega}. Q and \eqn{\Sigma} are weighted Gram operators, never
#' formed. The observed \eqn{Z + \omega} is read as \eqn{Q\hat\beta - G}
#' with \eqn{G} the exact gradient of the smooth part at the polished
#' solution, so that the data satisfy their own selection event exactly.
#' The target of a selected variable is its coefficient in the GLM refit on
#' the selected variables, on the link scale (log odds or log rate ratio);
#' its estimate is the \code{glm()} coefficient. A screened-in variable's
#' target is its coefficient in the refit on the selected variables plus
#' itself, estimated by one Newton step from the refit on \eqn{E}. The
#' dispersion is 1 for the binomial; for the Poisson it is 1 or, with
#' \code{dispersion = "estimated"}, Pearson's estimate from the refit (for
#' overdispersed counts); \code{sigma} of the fit is its square root. A
#' selected variable that separates the classes of a binary outcome has no
#' finite refit coefficient: the fit stops and names it.
#'
#' @section Naive inference:
#' The naive columns are the inference that ignores the selection: what
#' \code{lm()} or \code{glm()} on the chosen model reports, shown for
#' comparison. For the linear model they are \code{confint(lm())} and the t
#' tests of \code{summary(lm())} on the selected variables, with the same
#' weights and offset: the residual standard deviation of that refit,
#' \eqn{\hat\sigma_E^2 = \sum_i v_i r_i^2 / (n - |E| - 1)}, and t quantiles
#' on its \eqn{n - |E| - 1} degrees of freedom (whatever \code{sigma} the
#' selective inference uses). For a binomial or Poisson fit they are
#' \code{confint.default(glm())} and the z tests of \code{summary(glm())};
#' with \code{dispersion = "estimated"} the t tests of
#' \code{summary(glm(family = quasipoisson()))}, on \eqn{n - |E| - 1}
#' degrees of freedom. A screened-in variable's naive inference is that of
#' the refit on the selected variables plus itself (for a binomial or Poisson
#' fit, at the one-step estimate); a full-model target's that of \code{lm()}
#' on all p variables; a user contrast's the same contrast of the model of the
#' coefficients it combines (the selected variables, plus the screened-in ones
#' it names, or all variables), with that model's covariance, as
#' \code{vcov()} gives it.
#'
#' @section Reading the selective intervals:
#' The selective law of an estimate is its Gaussian law times the probability
#' that the randomized lasso makes the selection it made, given the
#' estimate. Given the rest of the data, the selection is made only while the
#' randomized estimate stays inside a window: at its near end (towards zero)
#' the variable would have dropped out or changed sign, which is the
#' selection boundary; at its far end a larger coefficient would have changed
#' the selection of other variables. The randomization blurs the window into a
#' smooth bump of selection probability, peaked at some value of the estimate,
#' and given the selection estimates are pulled towards that peak. The
#' selective interval holds the targets under which the observed estimate is
#' typical given the selection, so it corrects for the pull: when the estimate
#' lies between zero and the peak (close to the selection boundary) the
#' interval moves towards zero, and when the estimate lies several standard
#' errors short of the peak it can lie beyond the estimate, towards and past
#' zero (\code{print} and \code{summary} mark such rows "!"); when the
#' estimate lies beyond the peak (a stronger effect would have changed the
#' rest of the selection) the interval moves away from zero; near the peak it
#' is about the naive interval, a little wider. Far from both ends the
#' selection says little and the two intervals agree. The adjusted estimates
#' \code{median_unbiased} and \code{mle} make the same correction to the
#' estimate itself.
#'
#' @section Survival responses:
#' With \code{family = "cox"} the response is a right-censored
#' \code{survival::Surv(time, status)} object, or a two-column matrix (or
#' data frame) with columns \code{time} and \code{status} (0/1 or logical),
#' as glmnet and the survival package take it; in a formula,
#' \code{Surv(time, status) ~ .}. Counting-process (start, stop] data, other
#' types of \code{Surv} object and \code{strata()} terms are refused. The
#' model is Cox's proportional hazards model: the hazard of observation
#' \eqn{i} is \eqn{\lambda_0(t) e^{\eta_i}}{λ0(t) exp(η_i)}, there is no
#' intercept, and the randomized problem is the one above with NLL the
#' negative log partial likelihood with Breslow's handling of ties (glmnet's
#' and \code{coxph(ties = "breslow")}'s): glmnet's scale of \eqn{\lambda}
#' (it minimises the partial likelihood over n plus the penalty), with the
#' same penalty factors, box bounds, weights and offset. Its Hessian in
#' \eqn{\eta}, \eqn{H = \sum_g D_g (\mathrm{diag}(\pi_g) - \pi_g
#' \pi_g^T)}{H = Σ_g D_g (diag(π_g) − π_g π_g')} over the distinct event
#' times (\eqn{\pi_g} the risk-set probabilities), is not diagonal: the
#' proximal Newton steps use its diagonal as working weights (as glmnet
#' does), with the line search making every step a descent step, while the
#' polish, the refit and the selection event use it exactly, as an operator
#' whose product costs O(n) (cumulative sums over the risk sets);
#' \eqn{Q = X^T H X + \epsilon I}{Q = X'HX + εI} and \eqn{\Sigma = X^T H
#' X}{Σ = X'HX} are never formed. The randomization is \eqn{\omega = X^T
#' \xi}{ω = X'ξ} with \eqn{\xi \sim N(0, \kappa D)}{ξ ~ N(0, κD)}, D the
#' diagonal of the null Hessian. The estimates are the coefficients of the
#' Cox model on the selected variables, equal to
#' \code{survival::coxph(ties = "breslow")} with the same weights and
#' offset, on the log hazard ratio scale (\code{tidy(fit, exponentiate =
#' TRUE)} gives hazard ratios); the naive columns use coxph's model-based
#' variance (its \code{naive.var} when the weights are not whole numbers).
#' Selected variables whose refit has no finite coefficient (they order the
#' events perfectly within their risk sets) are refused. See
#' \code{\link{selection_targets}} for the targets.
#'
#' @section Noise level:
#' When \code{sigma} is not given it is estimated by the residual standard
#' deviation of the least-squares fit when \eqn{n \ge 2(p + 1)} and
#' \eqn{n - p - 1 \ge 10}. Otherwise it is estimated by the scaled lasso
#' (Sun and Zhang, 2012) with \eqn{\lambda_0 = \sqrt{\log p / n}} on the
#' standardized variables, its residual sum of squares divided by
#' \eqn{n - 1 - |\hat S|}, \eqn{\hat S} the variables it selects. The
#' estimate is then treated as known. A cross-validated lasso, the common
#' choice, lets spurious correlations absorb part of the noise when p > n and
#' makes selective intervals undercover; the scaled lasso does not (see the
#' simulation study in the README).
#'
#' An estimate below \eqn{10^{-10}} times the standard deviation of \code{y}
#' means the fit is essentially perfect (\code{y} is, up to rounding, a
#' linear function of the columns of \code{x}): the fit goes on, with a
#' warning that the inference may be unreliable, as \code{summary.lm()}
#' warns. A given \code{sigma} below that, or above \eqn{10^{300}/n} times
#' the standard deviation of \code{y}, is refused: the first is beneath the
#' rounding of the data, the second would overflow the randomized data.
#'
#' @param x the design: a numeric matrix (or data frame of numeric columns),
#'   n rows and p columns, no NA; or a formula \code{y ~ terms}, with
#'   \code{data}, in which case factors are expanded by
#'   \code{\link[stats]{model.matrix}} and the intercept column is dropped
#'   (the fit centres \code{y} instead). A design larger than memory may be
#'   a file-backed matrix, read in place from its file and never copied: a
#'   bigstatsr \code{FBM} of doubles, an \code{FBM.code256} (bytes decoded
#'   through its code table, as genotypes are stored) or a file-backed
#'   bigmemory \code{big.matrix} of doubles. Such a design is fitted by the
#'   package's own solvers (not \code{solver = "glmnet"}, nor a
#'   cross-validated \code{lambda}); its missing values are refused.
#' @param y response of length n; no NA. Not used with a formula. Numeric
#'   for \code{family = "gaussian"}; 0/1 numbers, logical or a two-level
#'   factor (the second level is the event, as in \code{glm}) for
#'   \code{"binomial"}; non-negative whole numbers for \code{"poisson"};
#'   right-censored survival times for \code{"cox"}, a
#'   \code{survival::Surv(time, status)} object or a matrix with columns
#'   \code{time} and \code{status} (see the section "Survival responses").
#' @param family \code{"gaussian"} (linear model, default), \code{"binomial"}
#'   (logistic regression), \code{"poisson"} (log-linear counts) or
#'   \code{"cox"} (proportional hazards for survival times), or the
#'   family object (\code{gaussian()}, \code{binomial()}, \code{poisson()})
#'   as glm() and glmnet take it, with its canonical link; see the section
#'   "Binary and count responses".
#' @param lambda lasso penalty on glmnet's scale (see the section): a single
#'   positive number; NULL for the default rule; \code{"lambda.1se"} or
#'   \code{"lambda.min"} for cross-validation on a randomized copy of
#'   \code{y}; or
#'   a \code{cv.glmnet} object of the same family, whose \code{lambda.1se} is
#'   used (see the section "Cross-validated lambda").
#' @param nfolds the number of folds of the cross-validation with
#'   \code{lambda = "lambda.1se"} or \code{"lambda.min"}, from 3 to n
#'   (glmnet's default, 10).
#' @param alpha the elastic net's mixing parameter, as glmnet's: a single
#'   number in (0, 1]; 1 (default) is the lasso. See the section "The
#'   elastic net".
#' @param sigma noise standard deviation of \code{y}, or NULL to estimate it
#'   (\code{family = "gaussian"} only).
#' @param dispersion \code{family = "poisson"} only: 1 (the Poisson
#'   variance, the default when NULL) or \code{"estimated"} (Pearson's
#'   estimate from the refit, for overdispersed counts).
#' @param kappa randomization variance as a multiple of the variance of
#'   \eqn{Z}; at least 0.001. Larger values give more power and shorter
#'   selective intervals but a noisier selection.
#' @param tau NULL (default) or the standard deviation of an isotropic
#'   randomization \eqn{N(0, \tau^2 I)}, used instead of \code{kappa}.
#'   \eqn{\tau^2} must be from 0.001 (the bound of \code{kappa}) to
#'   1/epsilon (the machine epsilon) times the mean variance of the scores
#'   \eqn{X^T y}; a \code{tau} outside is refused with the range for the
#'   data. The glmnet solver then works on X augmented with p rows, an (n + p) x p
#'   matrix; for large p \code{solver = "operator"} needs less memory.
#' @param penalty.factor NULL or non-negative per-variable penalty weights
#'   \eqn{D_j}, as in glmnet (rescaled to sum to p). A named vector is matched
#'   to the columns of \code{x} by name, each named at most once; the
#'   columns it does not name take 1.
#' @param lower.limits,upper.limits box bounds on the coefficients, on the
#'   scale of the reported coefficients as in glmnet: numbers or vectors with
#'   one value per column, with \code{lower.limits <= 0 <= upper.limits}.
#' @param standardize scale the columns of \code{x} to unit standard deviation
#'   before the fit, so that the penalty treats them alike (glmnet's default).
#'   Results are reported on the original scale either way.
#' @param screen NULL, or a list with either \code{threshold} (on the scale of
#'   \code{lambda}: inactive variables whose score \eqn{|x_j^T r| / n} exceeds
#'   it are kept) or \code{top_k} (the k inactive variables with the largest
#'   scores are kept), and optionally \code{conditioning} (\code{"first_dropped"}
#'   or \code{"exact"}, for \code{top_k}). The kept variables get inference for
#'   their coefficient in the refit that adds them to the selected model.
#' @param level confidence level of the intervals.
#' @param seed NULL or an integer: the seed of the randomization. A given
#'   seed leaves the session's random number stream as it was. With NULL a
#'   seed is drawn from the session's stream, which advances by that one draw
#'   (so two fits without a seed randomize differently); the drawn seed is
#'   recorded in the fit and in its call, so that \code{update(fit)} and
#'   \code{eval(fit$call)} repeat the fit exactly.
#' @param ridge the ridge \eqn{\epsilon} as a fraction of the mean of
#'   \eqn{\mathrm{diag}(X^T X)}, positive and at most 1; it keeps \eqn{Q}
#'   invertible when p > n.
#' @param solver the solver of the weighted lasso in each proximal Newton
#'   step (one step for the linear model): \code{"cd"} (the package's
#'   coordinate descent, which reads \code{x} in place, dense or sparse,
#'   without a copy; default), \code{"glmnet"} (glmnet's coordinate descent,
#'   which copies a dense \code{x}; for the linear model with the default
#'   randomization, coordinate descent otherwise) or \code{"operator"}
#'   (proximal gradient on the Hessian operator); each is followed by the
#'   exact KKT polish.
#' @param n_grid,width the grid on which the selective law of each estimate is
#'   discretised: \code{n_grid} points (a whole number from 100 to 1e6) over
#'   \code{width} standard deviations (5 to 100) on either side, with
#'   neighbouring points at most 0.2 standard deviations apart.
#' @param progress show a progress bar when inference for the targets takes a
#'   while.
#' @param target the targets of inference: \code{"selected"} (default), the
#'   coefficient of each reported variable in the least-squares refit on the
#'   selected variables; or \code{"full"}, its coefficient in the regression
#'   on all p variables, \eqn{e_j^T (X^T X)^{-1} X^T E[y]}, which needs n > p.
#' @param contrasts NULL or a named list of extra targets, each a named
#'   numeric vector of weights on variables, for example
#'   \code{list(difference = c(x1 = 1, x2 = -1))}: the same combination of the
#'   variables' coefficients (in the sense of \code{target}). A contrast that
#'   names a variable the lasso did not report is left out with a message.
#' @param p.adjust a method of \code{\link[stats]{p.adjust}} applied to the
#'   selective p-values of all rows of the table, stored as column
#'   \code{p_adjusted} and shown by \code{print}, \code{summary} (whose stars
#'   and significance line then use them) and \code{tidy}; \code{"none"}
#'   (default) adds no column. The selective
#'   p-values are valid given the selection, so the adjusted ones control the
#'   family-wise error rate (\code{"holm"}, \code{"hochberg"},
#'   \code{"hommel"}, \code{"bonferroni"}) or the false discovery rate
#'   (\code{"BH"}, \code{"BY"}) among the reported targets, given the
#'   selection and hence also on average over it.
#' @param weights NULL or prior weights, one positive number per observation,
#'   as in \code{glm()} and glmnet: an observation of weight v has variance
#'   \eqn{\sigma^2/v} (linear model) or counts v times in the likelihood. The
#'   refit, the naive columns, \code{sigma} and the randomization all use them;
#'   \code{lambda} is on glmnet's scale for weighted fits too. Observations of
#'   weight zero are refused: leave them out.
#' @param offset NULL or a known part of the linear predictor, one number per
#'   observation, as in \code{glm()}; with a formula also \code{offset()}
#'   terms (both are summed, as \code{glm()} sums them). For the linear model
#'   it is subtracted from \code{y}.
#' @param data,subset,na.action with a formula: the data frame, the rows to
#'   use and what to do with missing values, as in \code{\link[stats]{lm}};
#'   \code{weights} and \code{offset} are then looked up in \code{data} too.
#'
#' @return An object of class \code{"selective_lasso"}: a list with
#'   \item{table}{a data frame with one row per target: \code{variable},
#'     \code{type} (\code{"selected"}, \code{"screened"}, \code{"full"} or
#'     \code{"contrast"}), \code{lasso} (the randomized lasso coefficient),
#'     \code{estimate}, \code{std_error} (the standard deviation of the
#'     Gaussian law of the estimate that the selective inference reweights, at
#'     the fit's \code{sigma}), the naive inference of \code{lm()} or
#'     \code{glm()} on the target's model (see the section): \code{naive_se},
#'     \code{naive_df} (its degrees of freedom, \code{Inf} for normal
#'     quantiles), \code{naive_lower}, \code{naive_upper} and
#'     \code{naive_pvalue}; then
#'     \code{lower}, \code{upper} (the selective interval) and \code{pvalue}
#'     (the selective two-sided p-value of \eqn{\theta_j = 0}), then the
#'     selection-adjusted estimates: \code{mle} (the selective
#'     maximum-likelihood estimate, at which the mean of the selective law
#'     equals the observed estimate) with its standard error \code{mle_se},
#'     and \code{median_unbiased} (at which the one-sided selective p-value
#'     is one half); both lie inside the selective interval. All on the
#'     original scale of the variables; with \code{p.adjust}, also
#'     \code{p_adjusted}.}
#'   \item{coefficients}{the randomized lasso solution on the original scale.}
#'   \item{lambda_rule}{how \code{lambda} was chosen: \code{rule} is
#'     \code{"default"}, \code{"given"}, \code{"lambda.1se"} or
#'     \code{"lambda.min"}, with \code{source} (\code{"cv"} or
#'     \code{"cv.glmnet object"}), \code{nfolds} and \code{cv} (both
#'     rules' values) for cross-validation.}
#'   \item{constant_columns}{positions of the columns of \code{x} left out
#'     of the selection because they do not vary.}
#'   \item{lambda, alpha, sigma, sigma_method, kappa, tau, level, ridge}{the
#'     settings used; for a binomial or Poisson fit \code{sigma} is the square root of
#'     the dispersion.}
#'   \item{seed, seed_source}{the seed of the randomization and whether it
#'     was \code{"given"} or \code{"drawn"}; a drawn seed is also in
#'     \code{call}.}
#'   \item{family}{\code{"gaussian"}, \code{"binomial"}, \code{"poisson"} or
#'     \code{"cox"}.}
#'   \item{response}{for a Cox fit, its times and status (the risk sets its
#'     targets and simulations need); NULL otherwise.}
#'   \item{weights, offset}{the prior weights and the offset, NULL when not
#'     given.}
#'   \item{selected, screened}{names of the selected and screened-in
#'     variables.}
#'   \item{eta}{a sparse p x (number of targets) matrix (a
#'     \code{dgCMatrix}, as glmnet's coefficients): target k is
#'     \code{eta[, k]}' X_c' E[y] with X_c the centred (and, with
#'     \code{standardize = TRUE}, scaled) design; see
#'     \code{\link{selection_targets}}.}
#'   \item{covariance}{the covariance of the estimates as the naive
#'     inference sees it (ignoring the selection): \code{vcov(lm())} of the
#'     refit on the selected variables for their rows.}
#'   \item{refit}{the refit on the selected variables as \code{glm()} makes
#'     it (coefficients with the intercept, linear predictor, fitted values,
#'     response), which \code{fitted}, \code{residuals} and \code{predict}
#'     read; \code{model_terms} the terms of a formula fit, for
#'     \code{predict(fit, newdata = )}.}
#'   \item{laws}{the selective law of each estimate, as plain data (so that a
#'     saved and reloaded fit can still give intervals at another level).}
#'   \item{solver}{the solver used, its iterations and the largest KKT
#'     violation after the polish.}
#'   Methods: \code{print}, \code{summary}, \code{confint}, \code{coef},
#'   \code{vcov}, \code{nobs}, \code{fitted}, \code{residuals},
#'   \code{predict}, \code{as.data.frame}, \code{plot} (see
#'   \code{\link{selective_lasso-methods}}), \code{tidy}, \code{glance}
#'   (\code{\link{tidy.selective_lasso}}) and \code{autoplot}; and
#'   \code{\link{design_check}} to check validity and power on the design.
#'
#' @references
#' Tian, X. and Taylor, J. (2018). Selective inference with a randomized
#' response. \emph{The Annals of Statistics} 46(2), 679--710. (The
#' randomized selection and the selective law given it.)
#'
#' Lee, J. D., Sun, D. L., Sun, Y. and Taylor, J. E. (2016). Exact
#' post-selection inference, with application to the lasso. \emph{The Annals
#' of Statistics} 44(3), 907--927. (The lasso's selection as an affine event.)
#'
#' Panigrahi, S. and Taylor, J. (2023). Approximate selective inference via
#' maximum likelihood. \emph{Journal of the American Statistical Association}
#' 118(544), 2810--2820. (The selective maximum-likelihood estimate.)
#'
#' Sun, T. and Zhang, C.-H. (2012). Scaled sparse linear regression.
#' \emph{Biometrika} 99(4), 879--898. (The estimate of \eqn{\sigma} when
#' \eqn{p} is large against \eqn{n}.)
#'
#' \code{citation("dorvemat")} gives these references ready for a
#' bibliography.
#' @seealso \code{\link{selection_targets}} for the true values of the
#'   targets in a simulation; \code{\link{design_check}}.
#' @examples
#' fit <- selective_lasso(mpg ~ ., data = mtcars, seed = 1)
#' fit
#' confint(fit)
#'
#' set.seed(2)
#' x <- matrix(rnorm(100 * 200), 100)
#' y <- x[, 1:3] %*% c(1, -1, 0.8) + rnorm(100)
#' sim <- selective_lasso(x, y, sigma = 1, seed = 3, screen = list(top_k = 2))
#' summary(sim)
#'
#' # A binary outcome: the estimates are log odds ratios.
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   pima <- selective_lasso(type ~ ., data = MASS::Pima.tr, family = "binomial", seed = 4)
#'   print(pima)
#' }
#'
#' # Survival times: the estimates are log hazard ratios.
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   lung <- na.omit(survival::lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno",
#'                                      "pat.karno", "meal.cal", "wt.loss")])
#'   cox <- selective_lasso(survival::Surv(time, status) ~ ., data = lung, family = "cox", seed = 5)
#'   tidy(cox, exponentiate = TRUE)
#' }
#' @export
selective_lasso <- function(x, y, family = c("gaussian", "binomial", "poisson", "cox"), lambda = NULL,
                            nfolds = 10L, sigma = NULL, dispersion = NULL, kappa = 1, tau = NULL,
                            alpha = 1, penalty.factor = NULL, lower.limits = -Inf, upper.limits = Inf,
                            standardize = TRUE, screen = NULL, level = 0.95,
                            seed = NULL, ridge = 1e-6, solver = c("cd", "glmnet", "operator"),
                            n_grid = 1000L, width = 10, progress = TRUE,
                            target = c("selected", "full"), contrasts = NULL, p.adjust = "none",
                            weights = NULL, offset = NULL,
                            data = NULL, subset = NULL, na.action = NULL) {
  call <- match.call()
  if (missing(x)) arg_error("`x` is missing: give a design matrix or a formula")
  if (inherits(x, "formula")) {
    if (!missing(y)) arg_error("give either a formula or `x` and `y`, not both")
    frame <- formula_frame(call, parent.frame())
    model_terms <- frame[c("terms", "xlevels", "contrasts")]
    x <- frame$x
    y <- frame$y
    weights <- frame$weights
    offset <- frame$offset
  } else {
    frame <- NULL
    model_terms <- NULL
    for (name in c("data", "subset", "na.action")) {
      if (!is.null(get(name))) arg_error("`", name, "` is used only with a formula")
    }
    if (missing(y)) arg_error("`y` is missing")
  }
  x <- check_design(x)
  names <- design_names(x)
  n <- nrow(x)
  family <- response_family(if (missing(family)) "gaussian" else family, dispersion)
  if (isTRUE(frame$strata) && family$name == "cox") {
    arg_error("strata() terms of the formula are not supported for family = \"cox\": stratified ",
              "baseline hazards are not fitted")
  }
  y <- family$check_y(y, n)
  if (family$name == "poisson") check_count_range(y)
  weights <- check_weights(weights, n)
  offset <- check_offset(offset, n)
  tau <- check_positive(tau, "tau", null_ok = TRUE)
  lambda <- check_lambda(lambda, family, nfolds, !missing(nfolds), n, tau)
  columns <- varying_columns(x, names, weights)
  kept <- columns$kept
  settings <- list(
    family = family,
    lambda = lambda$value,
    lambda_rule = lambda$rule,
    alpha = check_alpha(alpha),
    sigma = check_positive(sigma, "sigma", null_ok = TRUE),
    kappa = check_kappa(kappa),
    tau = tau,
    penalty_factor = check_penalty_factor(penalty.factor, names, kept),
    lower = check_bound(lower.limits, ncol(x), "lower.limits", -1)[kept],
    upper = check_bound(upper.limits, ncol(x), "upper.limits", 1)[kept],
    standardize = check_flag(standardize, "standardize"),
    screen = check_screen(screen, length(kept)),
    level = check_level(level),
    seed = check_seed(seed),
    ridge = check_ridge(ridge),
    solver = match.arg(solver),
    grid = check_grid(n_grid, width),
    progress = check_flag(progress, "progress"),
    target = match.arg(target),
    contrasts = check_contrasts(contrasts, names),
    p.adjust = check_p_adjust(p.adjust)
  )
  # glmnet, which the glmnet solver and cross-validated λ call, reads x in
  # memory: a file-backed x is fitted by the package's own solvers.
  if (is_file_matrix(x) && (settings$solver == "glmnet" || identical(lambda$rule$source, "cv"))) {
    arg_error("`x` is file-backed, which glmnet cannot read: use `solver = \"cd\"` or \"operator\", ",
              "and a `lambda` that is a number or the default")
  }
  # The fit runs on the columns that vary; the report puts the others back
  # with coefficient 0 (see varying_columns()).
  if (length(kept) < ncol(x)) {
    x <- x[, kept, drop = FALSE]
    names <- names[kept]
  }
  p <- ncol(x)
  if (settings$target == "full" && family$likelihood) {
    arg_error("`target = \"full\"` is available for family = \"gaussian\" only")
  }
  if (settings$target == "full" && n <= p + 1) {
    arg_error("`target = \"full\"` needs more observations than variables: `x` is ", n, " x ", p)
  }
  units <- family$units(x, y, settings$standardize, names, weights, offset, columns$moments_kept)
  check_design_scale(units)
  # τ is judged against the scores, whose scale is σ's: an estimated σ is
  # estimated here for that (and again, to the same value, by the fit).
  if (!is.null(settings$tau) && !family$likelihood) {
    sigma_std <- if (is.null(settings$sigma)) estimate_sigma(units)$sigma else settings$sigma / units$y_scale
    check_tau_scale(settings$tau, sigma_std, units)
  }
  # The randomization always runs from a recorded seed, so that every fit can
  # be made again. Without `seed` one is drawn from the session's stream,
  # which advances by that draw as after any random draw (two such fits
  # randomize differently); it goes into the call, so that update() and
  # eval(fit$call) repeat the fit. The stream the fit itself consumes is the
  # seed's, and the session's state is put back afterwards.
  settings$seed_source <- if (is.null(settings$seed)) "drawn" else "given"
  if (is.null(settings$seed)) {
    settings$seed <- sample.int(.Machine$integer.max, 1L)
    call$seed <- settings$seed
  }
  old_seed <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
  on.exit(restore_seed(old_seed), add = TRUE)
  set.seed(settings$seed)
  fit <- fit_standardized(units, settings)
  report_fit(fit, units, settings, columns, call, model_terms)
}

# The columns of the design that vary. A constant column (an empty column of
# a document-term or genotype matrix, a level absent from the data) is zero
# once centred: its score and its randomization are 0, and with any positive
# penalty the lasso never selects it; glmnet gives it the coefficient 0. It
# is left out of the fit, which then is the fit on the design without it:
# the default λ, the penalty factors (rescaled to sum to the number of
# columns that vary), the ridge and the screening count only the columns
# that vary. One message says how many were left out. Nothing is copied when
# every column varies. The moments of all columns, in the metric of the
# prior weights, are kept for the report, which identifies the design by
# them (check_fit_design()).
varying_columns <- function(x, names, weights) {
  moments <- design_moments(x, weights)
  # Constant up to rounding: no spread beyond the last digits of the
  # column's own values (a column of tiny values is not constant).
  constant <- !(moments$sd > 1e-10 * abs(moments$mean))
  kept <- which(!constant)
  if (!length(kept)) arg_error("`x` has no column that varies: every column is constant or empty")
  if (length(kept) < ncol(x)) {
    dropped <- ncol(x) - length(kept)
    message(dropped, " constant or empty column", if (dropped > 1) "s", " of x ",
            if (dropped > 1) "were" else "was", " left out of the selection")
  }
  list(kept = kept, p = ncol(x), names = names, moments = moments,
       moments_kept = if (length(kept) == ncol(x)) moments else lapply(moments, `[`, kept))
}

# Column means and standard deviations (divisor n) of the design, in the
# metric of the prior weights when there are any.
design_moments <- function(x, weights = NULL) {
  moments <- tryCatch(column_moments(x), error = function(e) {
    # A matrix in memory was searched for missing values already; a file's
    # are found here, as non-finite moments.
    if (is_file_matrix(x)) {
      column <- regmatches(conditionMessage(e), regexpr("[0-9]+(?= does)", conditionMessage(e), perl = TRUE))
      arg_error("`x` contains NA, NaN or infinite values in its backing file (first in column ", column, ")")
    }
    arg_error("`x` contains infinite values, or values too large to compute with")
  })
  if (!is.null(weights)) moments <- weighted_moments(x, weights, moments)
  moments
}

# The workflow computes in standardized units, so that its results do not
# depend on the units of the data: with centres c_j, ȳ and scales s_j, s_y,
#
#   X̃ = (X − 1cᵀ)·diag(1/s),   ỹ = (y − 1ȳ)/s_y,   β_j = β̃_j · s_y / s_j.
#
# s_j is the standard deviation of column j (divisor n, as glmnet) with
# `standardize = TRUE` and one common scale, the root mean square of the
# column standard deviations, without it; s_y is the standard deviation of y.
# Rescaling y or any column of X (with `standardize = TRUE`), or shifting
# either, leaves X̃ and ỹ unchanged up to rounding, and so every step of the
# fit; the results are carried back to the user's units at the end. It also
# keeps XᵀX and the scores in the range of doubles for data of any size.
#
# In these units the lasso ½‖y − Xβ‖² + nλ Σ D_j |β_j| (glmnet's scale, the
# penalty on the coefficients of the standardized variables when
# `standardize = TRUE`) is s_y² times ½‖ỹ − X̃β̃‖² + nλ̃ Σ D_j |β̃_j| with
# λ̃ = λ / (s_y·g), where g is the common scale without standardization and
# 1 with it. Everything that lives on the scale of λ or of the scores X̃ᵀỹ
# (the screening threshold, τ) converts by the same factor.
data_units <- function(x, y, standardize, names, weights = NULL, moments = NULL) {
  if (is.null(moments)) moments <- design_moments(x, weights)
  sd <- moments$sd
  # Constant up to rounding: no spread beyond the last digits of the
  # column's own values (a column of tiny values is not constant).
  constant <- !(sd > 1e-10 * abs(moments$mean))
  if (any(constant)) {
    arg_error("`x` has constant column(s) (no variation beyond rounding): ",
              paste(format_columns(names, which(constant)), collapse = ", "))
  }
  common <- sqrt(mean((sd / max(sd))^2)) * max(sd)
  if (!is.finite(common)) arg_error("`x` has values too large to compute with")
  y_center <- if (is.null(weights)) mean(y) else sum(weights * y) / sum(weights)
  y_scale <- scale_of(y - y_center)
  if (!is.finite(y_scale) || !is.finite(y_center)) arg_error("`y` has values too large to compute with")
  scale <- if (standardize) sd else rep(common, ncol(x))
  # The design is held once: X̃ = (x − 1cᵀ)·diag(1/s) is never formed, its
  # products and a few of its columns are computed from x in place.
  list(design = new(DesignCpp, x, moments$mean, scale), x = x,
       y = (y - y_center) / y_scale, x_center = moments$mean, x_scale = scale,
       x_sd = sd, y_center = y_center, y_scale = y_scale,
       weights = if (is.null(weights)) rep(1, nrow(x)) else weights,
       penalty_unit = y_scale * (if (standardize) 1 else common),
       standardize = standardize, names = names)
}

# Column means and standard deviations in the metric of the prior weights v:
# c_j = Σ v_i x_ij / Σv and sd_j² = Σ v_i (x_ij − c_j)² / Σv, as glmnet
# centres and standardizes a weighted fit. The design centred at the
# weighted means is X̃ with X̃ᵀv = 0, so that the intercept of a weighted fit
# is profiled out just as the plain means profile it out of an unweighted one.
# Both are products of the design held in place: the deviations are taken
# entry by entry, so a column with a large mean keeps its precision.
weighted_moments <- function(x, weights, moments) {
  p <- ncol(x)
  plain <- new(DesignCpp, x, moments$mean, rep(1, p))
  center <- moments$mean + plain$multiply_transpose(weights) / sum(weights)
  centred <- new(DesignCpp, x, center, rep(1, p))
  list(mean = center, sd = sqrt(centred$gram(weights, 0)$diagonal() / sum(weights)))
}

scale_of <- function(v) {
  m <- max(abs(v))
  if (m == 0) return(0)
  sqrt(mean((v / m)^2)) * m
}

format_columns <- function(names, which) {
  dup <- duplicated(names) | duplicated(names, fromLast = TRUE)
  ifelse(dup[which], sprintf("%s (column %d)", names[which], which), names[which])
}

# The user-facing object, in the user's units. Everything that belongs to a
# target is matched by position, never by name, since column names may repeat.
#
# The fit ran on the columns that vary (varying_columns()); positions,
# coefficients, contrasts and moments are put back on all columns of the
# user's design, the constant ones with coefficient 0 and scale 1 (their
# contrasts are zero there).
report_fit <- function(fit, units, settings, columns, call, model_terms = NULL) {
  table <- fit$table
  kept <- columns$kept
  variables <- kept[fit$variables]
  # A coefficient of variable j in the user's units is β̃_j·s_y/s_j; a
  # user contrast already carries its 1/s_k (see user_contrasts()).
  column_scale <- ifelse(is.na(fit$variables), 1, units$x_scale[fit$variables])
  unit <- units$y_scale / column_scale
  for (col in c("lasso", "estimate", "std_error", "naive_se", "naive_lower", "naive_upper", "lower",
                "upper", "mle", "mle_se", "median_unbiased")) {
    table[[col]] <- table[[col]] * unit
  }
  # The contrasts are sparse (see sparse_contrasts()); only their stored
  # entries are rescaled.
  eta <- fit$eta
  eta@x <- eta@x / column_scale[rep.int(seq_len(ncol(eta)), diff(eta@p))]
  # Rows of the kept columns to rows of all columns: `kept` is increasing,
  # so the row indices stay sorted within each column.
  eta@i <- kept[eta@i + 1L] - 1L
  eta@Dim[1] <- columns$p
  names <- units$names
  coefficients <- numeric(columns$p)
  coefficients[kept] <- fit$beta * units$y_scale / units$x_scale
  x_scale <- rep(1, columns$p)
  x_scale[kept] <- units$x_scale
  covariance <- fit$covariance * outer(unit, unit)
  dimnames(covariance) <- list(table$variable, table$variable)
  if (!nrow(table)) {
    message("The randomized lasso selected no variable at lambda = ",
            signif(fit$lambda * units$penalty_unit, 4), "; the table is empty.")
  }
  tau <- settings$tau
  structure(list(
    table = table,
    coefficients = stats::setNames(coefficients, columns$names),
    selected = names[fit$E + 1L],
    screened = names[fit$screened + 1L],
    variables = variables,
    lambda = fit$lambda * units$penalty_unit,
    # How λ was chosen; with cross-validation, both of glmnet's rules.
    lambda_rule = c(settings$lambda_rule, if (!is.null(fit$cv)) list(cv = fit$cv)),
    constant_columns = setdiff(seq_len(columns$p), kept),
    sigma = fit$sigma * units$y_scale, sigma_method = fit$sigma_method,
    kappa = if (is.null(tau)) settings$kappa else NA_real_,
    tau = if (is.null(tau)) NA_real_ else tau,
    alpha = settings$alpha,
    level = settings$level, ridge = settings$ridge, standardize = settings$standardize,
    target = settings$target, p.adjust = settings$p.adjust, family = settings$family$name,
    screen = settings$screen, seed = settings$seed, seed_source = settings$seed_source,
    n = length(units$weights), p = columns$p,
    x_center = columns$moments$mean, x_scale = x_scale, x_sd = columns$moments$sd,
    weights = if (all(units$weights == 1)) NULL else units$weights,
    offset = if (all(units$offset == 0)) NULL else units$offset,
    y_center = units$y_center, y_scale = units$y_scale,
    # The mean of the response in the user's units (ỹ has mean 0 up to
    # rounding; a likelihood family keeps y as it is, with y_center = 0).
    # The mean response in the metric of the prior weights (the offset
    # included): the level design_check() keeps its simulated truths at.
    y_mean = if (settings$family$intercept) {
      units$y_center + sum(units$weights * (units$y_scale * units$y + units$offset *
                                              !settings$family$likelihood)) / sum(units$weights)
    } else 0,
    # A Cox fit's times and status, which its targets and simulations read
    # (its risk sets and baseline hazard).
    response = if (!settings$family$intercept) units$y,
    contrasts = settings$contrasts,
    eta = eta, covariance = covariance,
    laws = fit$laws, law_unit = fit$law_unit * unit,
    solver = list(name = fit$solver, iterations = fit$sol$iterations,
                  polish_rounds = fit$sol$rounds, kkt_violation = fit$sol$kkt),
    refit = selected_refit(units, settings$family, fit$E, columns$kept, fit$least_squares),
    # A formula fit keeps what predict() needs to build the model matrix of
    # new data: the terms without the response, the factor levels and the
    # contrasts.
    model_terms = if (!is.null(model_terms)) {
      list(terms = stats::delete.response(model_terms$terms), xlevels = model_terms$xlevels,
           contrasts = model_terms$contrasts)
    },
    call = call
  ), class = "selective_lasso")
}

# The design and response of a formula call, as lm() builds them: a model
# frame with `data`, `subset` and `na.action`, factors expanded by
# model.matrix, and the intercept column dropped (the fit centres instead).
formula_frame <- function(call, env) {
  mf <- call[c(1L, match(c("x", "data", "subset", "weights", "offset", "na.action"), names(call), 0L))]
  names(mf)[names(mf) == "x"] <- "formula"
  if (is.null(names(mf)) || !"formula" %in% names(mf)) names(mf)[2] <- "formula"
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  frame <- eval(mf, env)
  terms <- attr(frame, "terms")
  y <- stats::model.response(frame)
  if (is.null(y)) arg_error("the formula has no response: write it as `y ~ terms`")
  x <- stats::model.matrix(terms, frame)
  contrasts <- attr(x, "contrasts")
  x <- x[, colnames(x) != "(Intercept)", drop = FALSE]
  attr(x, "assign") <- NULL
  attr(x, "contrasts") <- NULL
  if (!ncol(x)) arg_error("the formula has no terms to select from")
  # offset() terms of the formula and the `offset` argument, summed as lm()
  # and glm() sum them.
  list(x = x, y = y, weights = stats::model.weights(frame), offset = stats::model.offset(frame),
       terms = terms, xlevels = stats::.getXlevels(terms, frame), contrasts = contrasts,
       strata = any(grepl("^strata\\(", attr(terms, "term.labels"))))
}

restore_seed <- function(old_seed) {
  if (is.null(old_seed)) {
    if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", old_seed, envir = globalenv())
  }
}

# Builds the selection event of the polished solution, optionally screens,
# and runs inference for every target. Works on the centred (and scaled)
# variables; positions are 0-based like the module's.
selection_inference <- function(problem, sol, model, screen, settings, names, x_scale) {
  design <- problem$design
  n <- design$rows()
  p <- design$cols()
  beta <- sol$beta
  G <- sol$gradient
  Q <- model$Q
  Z <- model$Z
  sigma <- model$sigma
  # The classification tolerance must be below every active coefficient and
  # every distance of an active coefficient to its bound, and far above the
  # KKT accuracy of the polished solution.
  nz <- which(beta != 0)
  active <- nz[beta[nz] > problem$lower[nz] & beta[nz] < problem$upper[nz]]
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
  # Inference runs in units of σ: Z/σ has covariance XᵀX whatever σ is, and
  # the event {A·Z_noisy ≤ b} is {A·(Z_noisy/σ) ≤ b/σ}. Contrasts, laws and
  # intervals are equivariant, so the results are multiplied by σ at the end;
  # σ² is never formed, which keeps a σ of any size within doubles.
  Sigma <- model$Sigma
  b <- b / sigma
  constraints <- model$constraints(Z / sigma, Z_noisy / sigma)

  E <- event$E
  variables <- c(E, screened)
  targets <- target_contrasts(settings$target, model, E, screened, Sigma, design, names)
  if (length(settings$contrasts)) {
    extra <- user_contrasts(settings$contrasts, targets, variables, names, x_scale)
    targets <- c(targets, extra)
  }
  eta <- sparse_contrasts(targets, p)
  records <- target_records(constraints, eta, A, b, A_z_noisy / sigma)
  inferred <- infer_targets(records$targets, settings$level, settings$grid, settings$progress)
  selective <- inferred$selective
  n_extra <- length(targets) - length(variables)
  kinds <- if (settings$target == "full") c("full", "full") else c("selected", "screened")
  table <- data.frame(
    variable = c(names[variables + 1L], names(targets)[seq_len(n_extra) + length(variables)]),
    type = rep(c(kinds, "contrast"), c(length(E), length(screened), n_extra)),
    lasso = c(beta[variables + 1L], rep(NA_real_, n_extra)),
    estimate = sigma * inferred$estimate,
    std_error = sigma * inferred$sd,
    lower = sigma * selective[, "lower"],
    upper = sigma * selective[, "upper"],
    pvalue = selective[, "pvalue"],
    mle = sigma * selective[, "mle"],
    mle_se = sigma * selective[, "mle_se"],
    median_unbiased = sigma * selective[, "median_unbiased"],
    stringsAsFactors = FALSE
  )
  if (settings$p.adjust != "none") {
    table$p_adjusted <- stats::p.adjust(table$pvalue, method = settings$p.adjust)
  }
  # The naive columns are lm()'s or glm()'s on each target's model; the
  # covariance of the estimates as they see it, ignoring the selection, is
  # σ_jσ_k·ηⱼᵀ Σ ηₖ (in units of σ² here; see naive_inference()).
  # The linear model's refit on E serves both the naive RSS of E's model
  # and the fit's refit (report_fit()): one decomposition of X̃_E.
  linear <- !settings$family$likelihood && settings$family$intercept
  least_squares <- if (linear) least_squares_refit(problem$units, E)
  naive <- naive_inference(table, records$covariance, problem, model, settings, E, screened, names, least_squares)
  table <- naive$table
  covariance <- naive$covariance
  list(table = table, eta = eta, E = E, screened = screened, least_squares = least_squares,
       variables = c(variables + 1L, rep(NA_integer_, n_extra)),
       laws = inferred$laws, law_unit = rep(sigma, length(targets)),
       covariance = sigma^2 * (covariance + t(covariance)) / 2)
}

# Contrasts are kept sparse, as glmnet keeps its coefficients: a selected
# variable's contrast lives on the selected set (a screened-in one's on the
# set and itself), so on a wide design a dense p × targets matrix would be
# almost all zeros, and making, multiplying and keeping it would cost more
# than the inference it serves. A contrast computed as a dense vector is
# reduced at once to its entries that are not exactly zero (NaN included),
# so that only one vector of length p is alive at a time however many
# targets there are.
contrast_entries <- function(v) {
  i <- if (anyNA(v)) which(is.na(v) | v != 0) else which(v != 0)
  list(i = i, x = v[i])
}

# The contrasts side by side, from their entries: a p × targets dgCMatrix.
# Matrix is loaded here, at the first fit, rather than with the package: its
# namespace takes longer to load than the rest of the package.
sparse_contrasts <- function(targets, p) {
  column <- function(field) unlist(lapply(targets, `[[`, field), use.names = FALSE)
  Matrix::sparseMatrix(i = as.integer(column("i")) - 1L,
                       p = c(0L, cumsum(vapply(targets, function(e) length(e$i), integer(1)))),
                       x = as.numeric(column("x")), dims = c(as.integer(p), length(targets)), index1 = FALSE)
}

# The contrasts η of the reported variables (0-based positions E, then the
# screened ones), each giving its target as ηᵀ E[Z]; each as its entries (see
# contrast_entries()).
#
# "selected": the coefficient in the refit on the selected variables (for a
# screened-in variable, on them plus itself). With Σ the covariance of Z in
# units of σ² (X̃ᵀX̃ for the linear model, the Fisher information X̌ᵀWX̌ of a
# likelihood), the refit on a set S is Σ_SS⁻¹ Z_S, so the contrast of its
# k-th coefficient is Σ_SS⁻¹ e_k on S and zero elsewhere. The ridge of the
# randomized problem is not part of it: it belongs to the selection, and
# the target is the refit that lm() or glm() would make on the chosen set.
# "full": the coefficient in the regression on all variables, η = Σ⁻¹ e_j,
# which exists when X̃ has full column rank; it is solved by conjugate
# gradients on the Gram operator, never inverting XᵀX.
target_contrasts <- function(target, model, E, screened, Sigma, design, names) {
  if (target == "selected") {
    check_identifiable(design, E, screened, names)
    m <- length(E)
    # One block of Σ for the selected and the screened variables serves
    # every refit: Σ_EE for the selected ones, Σ over E ∪ {j} for each j.
    G <- model$gram_block(c(E, screened))
    contrast_on <- function(S, weights) {
      eta <- numeric(design$cols())
      eta[S + 1L] <- weights
      contrast_entries(eta)
    }
    selected <- if (m) solve(G[seq_len(m), seq_len(m), drop = FALSE]) else matrix(0, 0, 0)
    return(c(lapply(seq_len(m), function(k) contrast_on(E, selected[, k])),
             lapply(seq_along(screened), function(i) {
               rows <- c(seq_len(m), m + i)
               contrast_on(c(E, screened[i]), solve(G[rows, rows, drop = FALSE], c(numeric(m), 1)))
             })))
  }
  p <- design$cols()
  lapply(c(E, screened), function(j) contrast_entries(operator_solve(Sigma, replace(numeric(p), j + 1L, 1))))
}

# Solves M x = r for a symmetric positive definite operator M by conjugate
# gradients, to a residual of 1e-12 of ‖r‖ (in at most 3p steps).
operator_solve <- function(M, r) {
  x <- numeric(length(r))
  res <- r
  direction <- res
  rr <- sum(res^2)
  goal <- (1e-12)^2 * rr
  for (step in seq_len(3 * length(r))) {
    Md <- M$multiply(direction)
    a <- rr / sum(direction * Md)
    x <- x + a * direction
    res <- res - a * Md
    rr_new <- sum(res^2)
    if (rr_new <= goal) return(x)
    direction <- res + (rr_new / rr) * direction
    rr <- rr_new
  }
  stop("the full-model coefficients could not be computed: X'X is singular or nearly so; ",
       "use target = \"selected\"", call. = FALSE)
}

# Targets named by the user: each element of `contrasts` is a named vector of
# weights on reported variables, and its target is that combination of their
# coefficients in the user's units, Σ c_k β_k. In standardized units β_k is
# β̃_k·s_y/s_k, so the contrast is Σ (c_k/s_k)·η_k and reported in units of s_y.
# `targets` and the result hold the contrasts' entries (contrast_entries()).
# A contrast that names a variable the lasso did not report is left out with
# a message: its target was not chosen by this selection.
user_contrasts <- function(contrasts, targets, variables, names, x_scale) {
  reported <- names[variables + 1L]
  out <- list()
  for (label in names(contrasts)) {
    weights <- contrasts[[label]]
    rows <- match(names(weights), reported)
    if (anyNA(rows)) {
      message("contrast \"", label, "\" left out: ", paste(names(weights)[is.na(rows)], collapse = ", "),
              if (sum(is.na(rows)) == 1) " was" else " were", " not reported by the lasso")
      next
    }
    # Summed on the entries of the contrasts, in the order of the weights.
    eta <- numeric(length(x_scale))
    for (k in seq_along(weights)) {
      entries <- targets[[rows[k]]]
      eta[entries$i] <- eta[entries$i] + weights[[k]] / x_scale[variables[rows[k]] + 1L] * entries$x
    }
    out[[label]] <- contrast_entries(eta)
  }
  out
}

# The refit target of a set of variables is their coefficient vector in the
# least-squares fit on them; it is identifiable only when their columns are
# linearly independent. Duplicated or aliased columns that the lasso selected
# together (the ridge splits a coefficient between exact copies) would each be
# reported with a share of one effect, so they are refused by name.
check_identifiable <- function(design, E, screened, names) {
  sets <- c(list(E), lapply(screened, function(j) c(E, j)))
  for (set in sets) {
    if (length(set) < 2) next
    cols <- design$columns(set)
    decomposition <- qr(cols, tol = 1e-9)
    if (decomposition$rank == length(set)) next
    independent <- decomposition$pivot[seq_len(decomposition$rank)]
    dependent <- decomposition$pivot[-seq_len(decomposition$rank)]
    # The columns that a dependent column is a combination of.
    coef <- qr.coef(qr(cols[, independent, drop = FALSE]), cols[, dependent, drop = FALSE])
    partners <- independent[rowSums(abs(as.matrix(coef)) > 1e-6) > 0]
    involved <- sort(c(partners, dependent))
    stop("the selected variables ", paste(format_columns(names, set[involved] + 1L), collapse = ", "),
         " are aliased (their columns are linearly dependent), so their coefficients in the ",
         "refit are not identifiable; remove the redundant column(s) from `x`", call. = FALSE)
  }
}

#' True values of the targets of a selective lasso fit
#'
#' Each target of \code{\link{selective_lasso}} is a function of the mean of
#' \code{y}. For a linear model it is linear: the coefficient of a variable in
#' the least-squares refit on the selected variables (plus, for a screened-in
#' variable, itself), or with \code{target = "full"} in the regression on all
#' variables, and any user contrast of those. Given the true mean vector, for
#' instance in a simulation, this returns the values the intervals of the fit
#' aim to cover, on the original scale.
#'
#' For a binomial or Poisson fit the target of a selected variable is its
#' coefficient in the GLM refit (with intercept) on the selected variables at
#' the population: the root of the refit's score equations with the true
#' means in place of \code{y}, as
#' \code{glm(mean ~ x[, selected], family = quasibinomial())} (or
#' \code{quasipoisson()}) computes it. A screened-in variable's target is its
#' coefficient in that refit on the selected variables plus itself. A user
#' contrast (\code{contrasts} of the fit) is the same combination of these
#' coefficients, with the weights given for it, on the scale of the reported
#' coefficients (log odds or log rate ratios per unit of each variable).
#'
#' For a Cox fit \code{mean} is the true linear predictor \eqn{\eta^*}{η*}
#' (the log relative hazards, the fit's offset included; a constant added to
#' it changes nothing). The target of the selected set \eqn{E} is the
#' coefficient vector \eqn{\theta_E} of the Cox model on \eqn{E} that solves
#' the expected partial-likelihood score equations given the observed risk
#' sets,
#' \deqn{\sum_g D_g \Big(\sum_{i \in R_g} \pi^*_{g,i} x_{i,E} - \bar
#'   x_{g,E}(\theta_E)\Big) = 0,}{Σ_g D_g (Σ_{i in R_g} π*_{g,i} x_{i,E} −
#'   x̄_{g,E}(θ_E)) = 0,}
#' where, at each distinct event time \eqn{t_g} with \eqn{D_g} events and
#' risk set \eqn{R_g}, \eqn{\pi^*_{g,i} \propto v_i e^{\eta^*_i}}{π*_{g,i} ∝
#' v_i exp(η*_i)} is the true probability that the failure is observation
#' \eqn{i} and \eqn{\bar x_{g,E}(\theta)}{x̄_{g,E}(θ)} the mean of
#' \eqn{x_E} over \eqn{R_g} under the working model: the Cox model on
#' \eqn{E} that best reproduces who fails at each event time (the
#' Kullback-Leibler projection of the partial likelihood). The estimate
#' minus this target is, to first order, a martingale in the event times,
#' which is what the large-sample model of the fit describes. When \eqn{E}
#' contains every variable with a non-zero coefficient, \eqn{\theta_E} is
#' the true coefficient vector on \eqn{E} whatever the censoring, and the
#' target of a variable outside the truth is 0. A Cox model is not
#' collapsible, so a model that leaves out a variable with an effect has
#' targets that depend on the censoring, through the risk sets. The fit
#' records its times and status for this.
#'
#' The fit records the column means and standard deviations of its design;
#' an \code{x} whose columns have other means or standard deviations (for
#' instance \code{scale(x)} for \code{x}) is refused, since its targets would
#' be those of another model.
#'
#' @param object a \code{"selective_lasso"} fit.
#' @param mean the mean of \code{y}, a numeric vector of length n (the
#'   number of rows of the design the fit was made on), for example
#'   \code{x \%*\% beta}; for a binomial fit the probabilities of the event,
#'   strictly between 0 and 1, for a Poisson fit the expected counts,
#'   positive, for a Cox fit the true linear predictor (log relative
#'   hazards).
#' @param x the design matrix of the fit, dense, sparse or file-backed (for
#'   a formula fit, its model matrix without the intercept column).
#' @return A named numeric vector, one value per row of the fit's table.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(60 * 5), 60)
#' mu <- drop(x %*% c(2, 0, 0, -1, 0))
#' fit <- selective_lasso(x, mu + rnorm(60), sigma = 1, seed = 2)
#' cbind(fit$table[, c("variable", "lower", "upper")], target = selection_targets(fit, mu, x))
#'
#' # A binary outcome: the targets are log odds ratios.
#' p <- plogis(0.3 + drop(x %*% c(1.5, 0, 0, -1, 0)))
#' logistic <- selective_lasso(x, rbinom(60, 1, p), family = "binomial", seed = 3)
#' selection_targets(logistic, p, x)
#' @export
selection_targets <- function(object, mean, x) {
  if (!inherits(object, "selective_lasso")) arg_error("`object` must be a selective_lasso fit")
  x <- check_design(x)
  check_fit_design(object, x)
  mean <- check_mean(mean, nrow(x))
  if (identical(object$family, "cox")) return(cox_targets(object, mean, x))
  if (!is.null(object$family) && object$family != "gaussian") return(likelihood_targets(object, mean, x))
  design <- new(DesignCpp, x, object$x_center, object$x_scale)
  # The targets are contrasts of E[Z] = X̃ᵀV(E[y] − o), with the fit's prior
  # weights v and offset o. Matrix's crossprod takes the sparse contrasts,
  # and the dense ones of a fit saved by an earlier version.
  if (!is.null(object$offset)) mean <- mean - object$offset
  if (!is.null(object$weights)) mean <- object$weights * mean
  stats::setNames(as.numeric(Matrix::crossprod(object$eta, design$multiply_transpose(mean))),
                  object$table$variable)
}

# The design given with a fit must be the one it was made on. The fit keeps
# the mean and standard deviation (divisor n) of every column of its design,
# which identify it cheaply: one pass over x, in place, dense or sparse.
# Another design of the same shape, such as scale(x) for x, a column in
# other units or a different data set, moves them; a permutation of the rows
# does not, and is not caught. The tolerance is relative to the column's
# spread (and, for the mean, its size), far above the rounding of the two
# ways of computing the moments (entry by entry for a dense x, in closed
# form over the stored entries for a sparse one).
check_fit_design <- function(object, x, tol = 1e-8) {
  if (nrow(x) != object$n || ncol(x) != object$p) {
    arg_error("`x` is ", nrow(x), " x ", ncol(x), " but the fit was made on an ",
              object$n, " x ", object$p, " design")
  }
  if (is.null(object$x_center) || is.null(object$x_sd)) return(invisible(x))
  # A weighted fit keeps the moments in the metric of its prior weights.
  moments <- design_moments(x, object$weights)
  centre <- object$x_center
  sd <- object$x_sd
  differs <- !(abs(moments$mean - centre) <= tol * (abs(centre) + sd) &
                 abs(moments$sd - sd) <= tol * sd)
  if (any(differs)) {
    j <- which(differs)[1]
    label <- if (!is.null(colnames(x)) && !is.na(colnames(x)[j])) paste0(" (", colnames(x)[j], ")")
    arg_error("`x` is not the design the fit was made on: column means/sds differ (first at column ",
              j, label, ")")
  }
  invisible(x)
}
