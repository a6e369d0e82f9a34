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
#' A Cox fit, which glmnet has no family object for, is cross-validated by
#' the package itself with glmnet's procedure: glmnet's grid of
#' \eqn{\lambda} (100 values from the largest \eqn{\lambda} that selects
#' nothing, down to 1e-4 of it, or 1e-2 when \eqn{n < p}), glmnet's early
#' end of the path on the full data, a warm-started path in each fold, and
#' glmnet's rules for \code{lambda.min} and \code{lambda.1se}. Its loss is
#' the randomized partial likelihood \eqn{L(\eta) - \sum_i v_i s_i \eta_i}
#' with \eqn{s = \xi'/v}, and a fold is scored as \code{cv.glmnet()} scores
#' a Cox fit (its grouped deviance): twice the loss of all the rows less that
#' of the other folds at the other folds' fit, per unit of the weight of the
#' fold's events (\code{type.measure = "deviance"} only). Its folds are
#' fitted through \pkg{future.apply} under whatever \code{future::plan()} is
#' set, with the same result under every plan.
#'
#' @section Constant and empty columns:
#' A column of \code{x} without variation (an empty column of a sparse
#' document-term or genotype matrix, say) is zero once centred: the lasso
#' never selects it, and glmnet gives it the coefficient 0. It is left out of
#' the selection with one message, and the fit is the fit on the other
#' columns: the default \eqn{\lambda}, the rescaling of the penalty factors
#' and the screening count only those. \code{penalty.factor}, the limits and
#' \code{combinations} are still given for all columns of \code{x}; a
#' combination that names a left-out column is left out like any combination of a variable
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
#' penalty). Grouped binomial data (\code{cbind(successes, failures)}, or
#' proportions with the trials as \code{weights}) are fitted as
#' \code{glm()} fits them: a row of m trials counts as m observations, so
#' its proportion is the response and m multiplies its prior weight. The randomization is \eqn{\omega = X^T \xi}{ω = X'ξ} with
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
#' @section Robust variances:
#' With \code{vcov = "sandwich"} or \code{cluster} the targets stay those of
#' the working model: the coefficients of the projection of the true mean on
#' the selected variables, which \code{lm()}, \code{glm()} or
#' \code{coxph()} on them estimate whether or not the model is right. Only
#' their variance changes. The refit solves the score equations
#' \eqn{\sum_i U_i(\beta) = 0}, so its error is, to first order,
#' \eqn{H_{EE}^{-1} \sum_i U_{i,E}}{H_EE^-1 sum_i U_iE} with \eqn{H} the
#' working information, and the statistic the selection reads moves with the
#' same sum of per-observation score contributions \eqn{U_i} (\eqn{v_i r_i
#' x_i} for a linear model, \eqn{v_i (y_i - \mu_i) x_i} for a binomial or
#' Poisson one, the score residuals of the partial likelihood for Cox). Its
#' covariance is the meat \eqn{J = \sum_g U_g U_g^T}{J = sum_g U_g U_g'},
#' \eqn{U_g} the sum of the contributions of cluster \eqn{g} (each
#' observation its own cluster without \code{cluster}), estimated at the
#' refit (HC0) and, with clusters, multiplied by \eqn{G/(G-1)} for
#' \eqn{G} clusters, as \code{sandwich::vcovCL()} does by default. The
#' estimate's variance is the sandwich \eqn{H^{-1} J H^{-1}}, and every
#' covariance of the selective law between an estimate and the rest of the
#' data is replaced by its sandwich counterpart. The naive columns are then
#' the robust ones, with normal quantiles: \code{vcovHC(type = "HC0")} of
#' \code{lm()} or \code{glm()} on the selected variables,
#' \code{vcovCL(type = "HC0")} with clusters, and \code{coxph(robust =
#' TRUE)}'s variance (times \eqn{G/(G-1)} with clusters; \code{coxph(cluster
#' = )} applies no such factor). A screened-in variable's uses the
#' contributions of the refit on the selected set.
#'
#' The randomization is drawn by the fit with a known Gaussian law,
#' independent of the data, so it needs no estimate: the part of it that the
#' selective law integrates over is read off the draw itself, chosen so that
#' its covariance with the randomized data is the sandwich covariance
#' \eqn{J\eta}{J eta} of the estimate \eqn{\eta^T Z}{eta'Z}, the direction
#' in which the estimate moves the data. Given that, the selection is exactly
#' accounted for whenever the data's part is Gaussian with covariance
#' \eqn{J}. That is the large-sample argument: the clusters are independent
#' (observations within one may be correlated in any way), their number
#' \eqn{G} grows while no single cluster dominates the score, and \eqn{J} is
#' then estimated consistently. It needs more clusters than selected
#' variables (fewer are refused: the meat would be singular) and, in
#' practice, a few dozen: the HC0 sandwich is biased downwards in small
#' samples, with or without selection. In simulations with nominal level
#' 0.90 (\code{inst/simulation/robust.R}, 500 replications), the robust
#' selective intervals covered 0.865 with 40 clusters of 8, 0.875 for
#' overdispersed counts fitted as Poisson (n = 300), 0.900 with
#' heteroscedastic noise and 0.886 for survival times with clustered
#' frailties, where the model-based ones covered 0.63, 0.64, 0.88 and 0.82
#' and the sandwich without any selection 0.858, 0.859, 0.896 and 0.862.
#' Under a correct variance model the robust intervals were about 7\% wider
#' than the model's.
#'
#' That bias is the refit's own: each residual is shrunk by the refit's fit
#' of it, the more the larger the observation's leverage. \code{vcov =
#' "HC3"} and \code{"HC2"} correct it as \code{sandwich::vcovHC(type = )}
#' does: each score residual is divided by \eqn{1 - h_{ii}} (HC3) or its
#' square root (HC2), \eqn{h_{ii}} the leverage of the observation in the
#' refit on the selected variables with its intercept, weighted by the
#' working weights (for \code{target = "full"}, in the regression on all
#' variables). With \code{cluster} the residuals of cluster \eqn{g} are
#' multiplied together by \eqn{(I - H_{gg})^{-1}}{(I - H_gg)^-1} (CR3) or
#' \eqn{(I - H_{gg})^{-1/2}}{(I - H_gg)^-1/2} (CR2), \eqn{H_{gg}} the
#' cluster's block of that hat matrix, as \code{vcovCL(type = "HC3")} or
#' \code{"HC2"} do, without the factor \eqn{G/(G-1)}. The naive columns are
#' then those of \code{vcovHC()} or \code{vcovCL()} of the same type. In the
#' simulations above HC3 (CR3 with clusters) covered 0.882 with 40 clusters
#' of 8, 0.884 for the overdispersed counts and 0.904 with heteroscedastic
#' noise, within three Monte Carlo standard errors (0.007 to 0.011) of 0.90
#' (without selection it covered 0.896, 0.879 and 0.907), and under a correct
#' model its intervals were about 10\% wider than the model's. Cox's partial
#' likelihood has no hat matrix, so \code{family = "cox"} refuses these
#' types; so does a fit whose refit has an observation (or, with clusters, a
#' combination of a cluster's rows) of leverage 1, fitted exactly.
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
#' \code{survival::Surv(time, status)} object, a counting-process
#' \code{Surv(start, stop, status)} object (time-varying covariates, delayed
#' entry: the risk set at an event time \eqn{t} holds the rows with
#' \eqn{start < t \le stop}), glmnet's \code{stratifySurv()} of either, or a
#' matrix (or data frame) with columns \code{time} and \code{status} (0/1 or
#' logical), or \code{start}, \code{stop} and \code{status}, as glmnet and
#' the survival package take them; in a formula, \code{Surv(time, status) ~ .},
#' with \code{strata(g)} terms to stratify the baseline hazard as
#' \code{coxph()} does (a stratum of one row adds nothing, as in
#' \code{coxph()}). Left- and interval-censored \code{Surv} objects,
#' \code{strata()} inside an interaction, and \code{cluster()},
#' \code{frailty()} and \code{tt()} terms are refused by name. Times equal up
#' to rounding are tied as \code{coxph()}'s \code{timefix} ties them
#' (\code{survival::aeqSurv()}). The model is Cox's proportional hazards
#' model: the hazard of observation \eqn{i} in stratum \eqn{s} is
#' \eqn{\lambda_s(t) e^{\eta_i}}{λ_s(t) exp(η_i)}, there is no intercept,
#' and the randomized problem is the one above with NLL the negative log
#' partial likelihood with Efron's handling of ties (\code{ties = "efron"},
#' \code{coxph()}'s default) or Breslow's (\code{ties = "breslow"},
#' glmnet's): glmnet's scale of \eqn{\lambda} (it minimises the partial
#' likelihood over n plus the penalty), with the same penalty factors, box
#' bounds, weights and offset. The two agree when no event times tie; with
#' ties, \code{ties = "breslow"} makes the selection glmnet's. The
#' partial likelihood's Hessian in \eqn{\eta} is not diagonal: the proximal
#' Newton steps use its diagonal as working weights (as glmnet does), with
#' the line search making every step a descent step, while the polish, the
#' refit and the selection event use it exactly, as an operator whose
#' product costs O(n) (cumulative sums over the risk sets of each stratum);
#' \eqn{Q = X^T H X + \epsilon I}{Q = X'HX + εI} and \eqn{\Sigma = X^T H
#' X}{Σ = X'HX} are never formed. The randomization is \eqn{\omega = X^T
#' \xi}{ω = X'ξ} with \eqn{\xi \sim N(0, \kappa D)}{ξ ~ N(0, κD)}, D the
#' diagonal of the null Hessian. The estimates are the coefficients of the
#' Cox model on the selected variables, equal to \code{survival::coxph()}
#' with the same \code{ties}, strata, weights and offset, on the log hazard
#' ratio scale (\code{tidy(fit, exponentiate = TRUE)} gives hazard ratios);
#' the naive columns use coxph's model-based variance (its \code{naive.var}
#' when the weights are not whole numbers). Selected variables whose refit
#' has no finite coefficient (they order the events perfectly within their
#' risk sets) are refused. See \code{\link{selection_targets}} for the
#' targets. The laws rest on the partial likelihood's large-sample
#' approximation, as \code{coxph()}'s Wald intervals do; in simulations at
#' level 0.90 (\code{inst/simulation/cox.R}: Gaussian columns, three
#' signals, the default \eqn{\lambda}) the selective intervals covered
#' 0.893 (Monte Carlo s.e. 0.005) of their targets with n = 150, p = 300
#' and 40\% censored (90 events), where \code{coxph()}'s own intervals for
#' the same models on independent samples covered 0.906, and 0.901 (s.e.
#' 0.002) with n = 300, p = 20 (210 events), where \code{coxph()}'s covered
#' 0.898; with tied times (either \code{ties}), three strata and
#' start-stop data (n = 300, p = 30) 0.896 to 0.905 (s.e. 0.005).
#'
#' @name selective_lasso
NULL
