#' Check selective inference on your own design by simulation
#'
#' Simulates responses from a known truth on the design of a
#' \code{\link{selective_lasso}} fit, refits the whole call on each of them and
#' reports how the selective and the naive intervals and p-values behave:
#' coverage of the targets the fit aims at, the law of the p-values of null
#' targets, power and selection frequency per variable and interval widths.
#' It answers "are these intervals valid, and how powerful, for my design and
#' my settings?" without trusting asymptotics.
#'
#' @section Truth:
#' The responses are simulated from the fit's family, with the mean
#' \eqn{\mu = g^{-1}(a + X\beta)} for its canonical link \eqn{g}: Gaussian
#' noise around \eqn{a + X\beta} with standard deviation \code{noise_sd} (the
#' fit's \code{sigma} by default), 0/1 events with probabilities
#' \eqn{\mathrm{plogis}(a + X\beta)} for a binomial fit, and Poisson counts
#' with means \eqn{\exp(a + X\beta)} for a Poisson fit. A Poisson fit with
#' \code{dispersion = "estimated"} is checked on Poisson counts too: the
#' check then tells what estimating the dispersion costs when it is 1.
#' The refits repeat the fit's variance: a fit with \code{vcov = "sandwich"}
#' is refitted so, and one with \code{cluster} with the same clusters. The
#' responses of its rows are drawn independently (or, for a gaussian fit
#' given \code{noise_sd} per row, heteroscedastic), so the check tells
#' whether the robust inference keeps its level on the design and what its
#' robustness costs in power when the working model is right.
#' A Cox fit is checked on survival times simulated from a Cox model with
#' linear predictor \eqn{X\beta} (no intercept) on the time grid of the
#' fit's data: the baseline cumulative hazard is Breslow's estimate at that
#' linear predictor, and censoring times are drawn from the Kaplan-Meier
#' estimate of the observed censoring distribution, so that the simulated
#' data keep the observed shares of events and censorings; its targets are
#' those of \code{\link{selection_targets}} at the simulated risk sets.
#' A stratified fit is simulated stratum by stratum; a row (start, stop] of
#' counting-process data is followed from its entry as a subject of its
#' own, failing within its interval or censored at its stop time.
#' Prior weights that are whole numbers are frequency weights: a row of
#' weight \eqn{w} stands for \eqn{w} observations, each with a response of
#' its own. For a binomial fit it is simulated as \eqn{w} Bernoulli trials
#' (the proportion of successes, with the weight as the trials); for a Poisson
#' or Cox fit the row is repeated \eqn{w} times, each copy of weight 1, and the
#' refits are made on the repeated rows (so a file-backed design cannot be
#' checked then). Other weights are precision weights: the Gaussian noise of a
#' row has variance \eqn{\sigma^2/w}, and a binomial or Poisson row has one
#' response.
#' By default \eqn{\beta} holds the fit's estimates on its selected variables
#' and zeros elsewhere. The intercept \eqn{a} is the one at which the mean of
#' \eqn{\mu} equals the mean of the observed response, which at the default
#' \eqn{\beta} is the intercept of the fit's refit (for the linear model and
#' both GLMs the refit's fitted means have the mean of \code{y}). A second
#' run simulates the global null: all slopes zero and the intercept of the
#' intercept-only fit, \eqn{g(\bar y)}, so that every reported target is 0
#' and every selective p-value should be uniform.
#'
#' The targets of each refit are the ones its own selection defines, computed
#' by \code{\link{selection_targets}} from the true means (for a binomial or
#' Poisson fit, the coefficients of the GLM refit at the population). A target
#' is counted as null when its true value is 0 up to \eqn{10^{-4}} standard
#' errors. A refit that stops (for a binary outcome with few events, a
#' simulated response of one class, or selected variables that separate the
#' classes) is recorded in \code{errors} and left out of the rates.

#' @section Parallel and reproducible:
#' The replications are independent fits, run with
#' \code{\link[future.apply]{future_lapply}}: they use whatever
#' \code{\link[future]{plan}} is set (sequential by default; multisession for
#' the cores of one machine; a cluster or a scheduler through future's
#' backends). Every replication draws its noise and the seed of its
#' randomization from its own parallel-safe random number stream, derived
#' from \code{seed}, so the results are identical under every plan. With
#' \code{seed = NULL} the streams are derived from the session's random
#' number state, which they advance. Progress is reported through
#' \pkg{progressr}: wrap the call in \code{progressr::with_progress()} (or set
#' \code{progressr::handlers(global = TRUE)}) to see it.
#'
#' @param fit_or_call a \code{"selective_lasso"} fit, or a quoted call to
#'   \code{selective_lasso()} (\code{quote(selective_lasso(x, y, ...))}), which
#'   is evaluated first.
#' @param beta the true coefficients on the original scale of the variables,
#'   one per column of the design (a named vector is matched to the column
#'   names); NULL for the fit's estimates on its selected variables.
#' @param nsim number of simulated responses per run, a whole number.
#' @param seed NULL or a number: the seed of the simulation.
#' @param level confidence level of the refits' intervals, which also sets
#'   the significance level \eqn{1 - } \code{level} for power; the level of the
#'   call by default.
#' @param ... arguments of \code{selective_lasso()} that replace those of the
#'   call in every refit, for example \code{sigma = 1} to refit with the
#'   noise level known. For \code{plot}, graphical parameters of the first
#'   panel.
#' @param x the design, when the call's \code{x} cannot be found from
#'   \code{envir}, the one the fit was made on (its column means and standard
#'   deviations are compared with the fit's); for a formula call, its data
#'   frame goes in \code{data}. For \code{print} and \code{plot}, a
#'   \code{"design_check"} object.
#' @param data for a formula call, the data frame, when the call's
#'   \code{data} cannot be found from \code{envir}.
#' @param noise_sd for a gaussian fit, the standard deviation of the
#'   simulated noise, one number or one per row of the design (a
#'   heteroscedastic truth, which a fit with \code{vcov = "sandwich"} is
#'   made for); the fit's \code{sigma} by default. Not used for a
#'   binomial or Poisson fit, whose responses have the variance of their law.
#' @param null_run also simulate the global null.
#' @param envir the environment in which the call's arguments are evaluated.
#'
#' @return An object of class \code{"design_check"}: a list with
#'   \item{summary}{one row per run (\code{"truth"}, \code{"null"}): the
#'     number of targets, selective and naive coverage with their Monte Carlo
#'     standard errors, the mean widths of the selective and naive intervals,
#'     the number of null targets, the fraction of their selective and naive
#'     p-values below \eqn{1 -} \code{level}, and the p-value of a
#'     Kolmogorov-Smirnov test of uniformity of the null selective
#'     p-values.}
#'   \item{pvalue_quantiles}{quantiles of the null selective p-values per run.}
#'   \item{variables}{one row per variable of the design for the truth run:
#'     the true coefficient, how often the variable was selected, the power
#'     (selected with selective p-value below \eqn{1 -} \code{level}), the
#'     naive power, the coverage when reported and the mean widths.}
#'   \item{replications}{one row per reported target and replication.}
#'   \item{errors}{per replication (truth run first), the error message of a
#'     refit that failed, or NA; failed refits are left out of every rate.}
#'   \item{beta, family, noise_sd, nsim, level, seed}{the settings used
#'     (\code{noise_sd} is NA for a binomial or Poisson fit).}
#'   Methods: \code{print} and \code{plot}.
#' @seealso \code{\link{selective_lasso}}, \code{\link{selection_targets}}.
#' @examples
#' fit <- selective_lasso(mpg ~ ., data = mtcars, seed = 1)
#' check <- design_check(fit, nsim = 10, seed = 2)
#' check
#' plot(check)
#'
#' # Counts: the responses are simulated as Poisson counts.
#' set.seed(3)
#' x <- matrix(rnorm(200 * 8), 200)
#' counts <- rpois(200, exp(0.5 + 0.6 * x[, 1] - 0.4 * x[, 2]))
#' poisson_fit <- selective_lasso(x, counts, family = "poisson", seed = 4)
#' design_check(poisson_fit, nsim = 5, seed = 5)
#' \dontrun{
#' future::plan(future::multisession, workers = 2)
#' progressr::with_progress(check <- design_check(fit, nsim = 500, seed = 2))
#' }
#' @export
design_check <- function(fit_or_call, beta = NULL, nsim = 100, seed = NULL, level = NULL, ...,
                         x = NULL, data = NULL, noise_sd = NULL, null_run = TRUE,
                         envir = parent.frame()) {
  if (missing(fit_or_call)) arg_error("`fit_or_call` is missing: give a selective_lasso fit or a quoted call")
  if (is.call(fit_or_call)) {
    call <- fit_or_call
    if (!identical(call[[1L]], quote(selective_lasso)) &&
        !identical(call[[1L]], quote(dorvemat::selective_lasso))) {
      arg_error("`fit_or_call` must call selective_lasso(), not ", deparse(call[[1L]])[1])
    }
    fit <- eval(call, envir)
  } else if (inherits(fit_or_call, "selective_lasso")) {
    fit <- fit_or_call
    call <- fit$call
  } else {
    arg_error("`fit_or_call` must be a selective_lasso fit or a quoted call to selective_lasso(), not ",
              class(fit_or_call)[1])
  }
  call <- match.call(selective_lasso, call)
  nsim <- check_count(nsim, "nsim")
  seed <- check_seed(seed)
  level <- if (is.null(level)) fit$level else check_level(level)
  null_run <- check_flag(null_run, "null_run")
  design <- check_design(call_design(call, x, data, envir))
  check_fit_design(fit, design)
  settings <- refit_settings(call, list(...), envir)
  settings$level <- level
  family <- fit_family(fit)
  if (!is.null(settings$family) && !identical(settings$family, family$family)) {
    arg_error("`family` in `...` cannot change the family of the fit (\"", family$family, "\"): the ",
              "responses are simulated from it")
  }
  beta <- check_truth(beta, fit, colnames(design))
  noise_sd <- family$simulation_noise(fit$sigma, noise_sd)
  if (length(noise_sd) > 1 && length(noise_sd) != nrow(design)) {
    arg_error("`noise_sd` has ", length(noise_sd), " values; give one, or one per row of the design (",
              nrow(design), ")")
  }
  # A linear fit saved by an earlier version kept its mean response as its
  # centre.
  y_mean <- if (is.null(fit$y_mean) && family$identity) fit$y_center else fit$y_mean
  if (is.null(y_mean)) {
    arg_error("`fit_or_call` does not record the mean of its response (it was made by an earlier ",
              "version of dorvemat); refit it")
  }

  # The refits keep the fit's prior weights and offset (an offset() term of
  # a formula too), and the truth's linear predictor contains the offset.
  settings[c("weights", "offset")] <- list(fit$weights, fit$offset)
  # and its clusters: a robust fit's refits keep its variance, the working
  # model's responses being simulated independently row by row.
  if (!is.null(fit$variance$cluster)) settings$cluster <- fit$variance$cluster
  means <- list(truth = truth_mean(family, design, beta, y_mean, fit$weights, fit$offset))
  if (null_run) means$null <- truth_mean(family, design, numeric(ncol(design)), y_mean, fit$weights, fit$offset)
  # A frequency weight is that many observations. A family whose weighted
  # row cannot carry the responses of all of them (Cox's times, Poisson
  # counts) is simulated on the rows repeated, each of weight 1, which is
  # the weighted fit's own likelihood when they agree.
  observed <- fit$response
  if (isTRUE(family$frequency_rows) && whole_weights(fit$weights)) {
    rows <- rep.int(seq_along(fit$weights), fit$weights)
    if (is_file_backed(design)) {
      arg_error("the fit has frequency `weights`, simulated as repeated rows, which a file-backed `x` ",
                "cannot give: pass the design as a matrix in `x`")
    }
    design <- design[rows, , drop = FALSE]
    means <- lapply(means, function(mean) mean[rows])
    settings[c("weights", "offset")] <- list(NULL, if (!is.null(fit$offset)) fit$offset[rows])
    if (!is.null(settings$cluster)) settings$cluster <- settings$cluster[rows]
    if (!is.null(observed)) observed <- repeat_rows(observed, rows)
  }
  runs <- rep(names(means), each = nsim)
  tasks <- lapply(seq_along(runs), function(i) list(run = runs[i], replication = (i - 1L) %% nsim + 1L))

  if (!is.null(seed)) {
    old_seed <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
    on.exit(restore_seed(old_seed), add = TRUE)
    set.seed(seed)
  }
  progress <- progressr::progressor(steps = length(tasks))
  results <- future.apply::future_lapply(
    tasks, simulate_replication, means = means, design = design, family = family,
    noise_sd = noise_sd, settings = settings, progress = progress, observed = observed,
    future.seed = TRUE
  )
  rows <- do.call(rbind, lapply(results, `[[`, "rows"))
  selected <- lapply(results, `[[`, "selected")
  errors <- vapply(results, `[[`, character(1), "error")
  if (all(!is.na(errors))) arg_error("every refit failed, the first with: ", errors[1])
  summarise_design_check(rows, selected, errors, tasks, beta, colnames(design), family$family, noise_sd,
                         nsim, level, seed, names(means))
}

summarise_design_check <- function(rows, selected, errors, tasks, beta, names, family, noise_sd,
                                   nsim, level, seed, runs) {
  p <- length(beta)
  if (is.null(names)) names <- paste0("V", seq_len(p))
  alpha <- 1 - level
  if (is.null(rows)) {
    rows <- data.frame(run = character(0), replication = integer(0), column = integer(0),
                       type = character(0), target = numeric(0), estimate = numeric(0),
                       std_error = numeric(0), lower = numeric(0), upper = numeric(0),
                       naive_lower = numeric(0), naive_upper = numeric(0), pvalue = numeric(0),
                       naive_pvalue = numeric(0), stringsAsFactors = FALSE)
  }
  rownames(rows) <- NULL
  rows$variable <- names[rows$column]
  rows$covered <- rows$lower <= rows$target & rows$target <= rows$upper
  rows$naive_covered <- rows$naive_lower <= rows$target & rows$target <= rows$naive_upper
  rows$null <- abs(rows$target) <= 1e-4 * rows$std_error
  probs <- c(0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9)
  quantiles <- t(vapply(runs, function(run) {
    nulls <- rows$pvalue[rows$null & rows$run == run]
    if (length(nulls)) stats::quantile(nulls, probs, names = FALSE) else rep(NA_real_, length(probs))
  }, numeric(length(probs))))
  dimnames(quantiles) <- list(runs, paste0(100 * probs, "%"))
  summary <- do.call(rbind, lapply(runs, function(run) {
    r <- rows[rows$run == run, ]
    k <- nrow(r)
    nulls <- r$pvalue[r$null]
    data.frame(
      run = run, targets = k,
      coverage = if (k) mean(r$covered) else NA_real_,
      coverage_se = if (k) sqrt(level * (1 - level) / k) else NA_real_,
      naive_coverage = if (k) mean(r$naive_covered) else NA_real_,
      naive_coverage_se = if (k) sqrt(level * (1 - level) / k) else NA_real_,
      width = if (k) mean(r$upper - r$lower) else NA_real_,
      naive_width = if (k) mean(r$naive_upper - r$naive_lower) else NA_real_,
      null_targets = length(nulls),
      null_rejections = if (length(nulls)) mean(nulls < alpha) else NA_real_,
      naive_null_rejections = if (length(nulls)) mean(r$naive_pvalue[r$null] < alpha) else NA_real_,
      # The p-values of one replication are not independent of each other,
      # so the test is a screen for gross departures, not an exact test.
      ks_pvalue = if (length(unique(nulls)) > 1) {
        suppressWarnings(stats::ks.test(nulls, "punif")$p.value)
      } else NA_real_,
      stringsAsFactors = FALSE
    )
  }))
  truth <- rows[rows$run == "truth" & rows$type == "selected", ]
  in_truth <- vapply(tasks, function(t) t$run == "truth", logical(1))
  selections <- unlist(selected[in_truth])
  # Rates per successful refit of the truth run.
  fits <- max(1, sum(in_truth & is.na(errors)))
  per_variable <- function(values, fun, default) {
    out <- rep(default, p)
    if (length(values)) {
      agg <- tapply(values, factor(truth$column, levels = seq_len(p)), fun)
      out[!is.na(agg)] <- agg[!is.na(agg)]
    }
    out
  }
  mean_or_na <- function(v) if (length(v)) mean(v) else NA_real_
  variables <- data.frame(
    variable = names, beta = beta,
    selected = tabulate(selections, nbins = p) / fits,
    power = per_variable(truth$pvalue < alpha, sum, 0) / fits,
    naive_power = per_variable(truth$naive_pvalue < alpha, sum, 0) / fits,
    coverage = per_variable(truth$covered, mean_or_na, NA_real_),
    naive_coverage = per_variable(truth$naive_covered, mean_or_na, NA_real_),
    width = per_variable(truth$upper - truth$lower, mean_or_na, NA_real_),
    naive_width = per_variable(truth$naive_upper - truth$naive_lower, mean_or_na, NA_real_),
    stringsAsFactors = FALSE
  )
  structure(list(summary = summary, pvalue_quantiles = quantiles, variables = variables,
                 replications = rows, errors = errors, beta = stats::setNames(beta, names),
                 family = family, noise_sd = noise_sd,
                 nsim = nsim, level = level, seed = seed),
            class = "design_check")
}

#' @rdname design_check
#' @param digits number of significant digits to print.
#' @param n_variables the largest number of variables printed: those with a
#'   non-zero true coefficient first, then the most often selected.
#' @export
print.design_check <- function(x, digits = 3, n_variables = 10, ...) {
  # A gaussian check simulates at a noise level; the other families' responses
  # have none of their own.
  law <- if (length(x$noise_sd) > 1) {
    sprintf("noise sd from %s to %s (one per row)", format(min(x$noise_sd), digits = digits),
            format(max(x$noise_sd), digits = digits))
  } else if (!is.na(x$noise_sd)) sprintf("noise sd %s", format(x$noise_sd, digits = digits)) else
    sprintf("%s responses", x$family)
  cat(sprintf("Design check: %d simulated responses per run, %s, %s%% intervals\n",
              x$nsim, law, format(100 * x$level)))
  failed <- x$errors[!is.na(x$errors)]
  if (length(failed)) {
    cat(sprintf("  %d refit(s) failed and are left out, the first with: %s\n", length(failed), failed[1]))
  }
  s <- x$summary
  fmt <- function(v) ifelse(is.na(v), "-", formatC(v, digits = digits, format = "fg"))
  out <- data.frame(
    run = s$run, targets = s$targets,
    coverage = sprintf("%s (%s)", fmt(s$coverage), fmt(s$coverage_se)),
    naive = sprintf("%s (%s)", fmt(s$naive_coverage), fmt(s$naive_coverage_se)),
    width = fmt(s$width), naive_width = fmt(s$naive_width),
    nulls = s$null_targets,
    rejected = fmt(s$null_rejections), naive_rejected = fmt(s$naive_null_rejections),
    ks_pvalue = fmt(s$ks_pvalue),
    stringsAsFactors = FALSE
  )
  cat("\nCoverage of the targets (Monte Carlo s.e.) and null p-values below ",
      format(1 - x$level), ":\n", sep = "")
  print(out, row.names = FALSE, right = TRUE)
  if (any(!is.na(x$pvalue_quantiles))) {
    cat("\nQuantiles of the null selective p-values (uniform: equal to the level):\n")
    print(round(x$pvalue_quantiles, digits))
  }
  v <- x$variables
  order <- order(v$beta == 0, -v$selected)
  shown <- utils::head(order[v$beta[order] != 0 | v$selected[order] > 0], n_variables)
  if (length(shown)) {
    cat("\nPer variable, truth run (selected: fraction of replications; power: selected with p < ",
        format(1 - x$level), "):\n", sep = "")
    tab <- v[shown, c("variable", "beta", "selected", "power", "naive_power", "coverage", "width")]
    tab[-1] <- lapply(tab[-1], function(col) signif(col, digits))
    print(tab, row.names = FALSE)
    hidden <- sum(v$beta != 0 | v$selected > 0) - length(shown)
    if (hidden > 0) cat(sprintf("  ... and %d more variables (see $variables)\n", hidden))
  }
  invisible(x)
}

#' @rdname design_check
#' @param main optional titles of the three panels.
#' @export
plot.design_check <- function(x, main = NULL, ...) {
  if (is.null(main)) main <- c("Null selective p-values", "Per variable (truth run)", "Coverage")
  old <- graphics::par(mfrow = c(1, 3))
  on.exit(graphics::par(old))
  # Uniform quantile plot of the null p-values of each run.
  rows <- x$replications
  runs <- x$summary$run
  # Open circles of ordinary size, in two colours that read apart, so that
  # overlapping points of the two runs stay visible.
  colours <- c("black", "#d95f02")[seq_along(runs)]
  shapes <- c(1, 2)[seq_along(runs)]
  graphics::plot(c(0, 1), c(0, 1), type = "n", xlab = "uniform quantile", ylab = "p-value",
                 main = main[1], ...)
  graphics::abline(0, 1, lty = 2, col = "grey50")
  for (i in seq_along(runs)) {
    p <- sort(rows$pvalue[rows$null & rows$run == runs[i]])
    if (length(p)) graphics::points(stats::ppoints(length(p)), p, pch = shapes[i], cex = 0.9, col = colours[i])
  }
  graphics::legend("topleft", legend = runs, col = colours, pch = shapes, bty = "n")
  # Selection frequency and power of the variables that matter.
  v <- x$variables
  keep <- utils::head(order(v$beta == 0, -v$selected), 20)
  keep <- keep[v$beta[keep] != 0 | v$selected[keep] > 0]
  if (length(keep)) {
    graphics::barplot(rbind(v$selected[keep], v$power[keep]), beside = TRUE, names.arg = v$variable[keep],
                      las = 2, ylim = c(0, 1), col = c("grey80", "grey30"), main = main[2],
                      legend.text = c("selected", "power"), args.legend = list(bty = "n"))
  } else {
    graphics::plot.new()
    graphics::title(main[2])
  }
  # Coverage of each run, selective and naive, as points with two Monte
  # Carlo s.e., on an axis zoomed on the nominal level: what matters is the
  # distance from it, which an axis from 0 flattens.
  s <- x$summary
  cover <- rbind(s$coverage, s$naive_coverage)
  se <- rbind(s$coverage_se, s$naive_coverage_se)
  se[is.na(se)] <- 0
  at <- rbind(seq_along(s$run) - 0.12, seq_along(s$run) + 0.12)
  # The axis is set by the selective coverages (the first row); a naive
  # coverage far below is marked at the bottom edge with its value.
  limits <- coverage_limits(cover[1, , drop = FALSE], se[1, , drop = FALSE], x$level)
  graphics::plot(range(at) + c(-0.4, 0.4), limits, type = "n", xaxt = "n",
                 xlab = "", ylab = "coverage", main = main[3])
  graphics::axis(1, at = seq_along(s$run), labels = s$run)
  graphics::abline(h = x$level, lty = 2)
  ok <- !is.na(cover) & se > 0
  graphics::arrows(at[ok], pmax(limits[1], cover - 2 * se)[ok], at[ok], pmin(1, cover + 2 * se)[ok],
                   angle = 90, code = 3, length = 0.03)
  below <- !is.na(cover) & cover < limits[1]
  graphics::points(at[!below], cover[!below], pch = c(19, 21)[row(cover)[!below]], bg = "white", cex = 1.3)
  if (any(below)) {
    graphics::points(at[below], rep(limits[1], sum(below)), pch = 25, bg = "white", cex = 1.3)
    graphics::text(at[below], limits[1], format(cover[below], digits = 2), pos = 4, cex = 0.8)
  }
  # Above the box, where no point or mark can fall.
  graphics::legend("top", legend = c("selective", "naive"), pch = c(19, 21), bty = "n", horiz = TRUE,
                   inset = c(0, -0.04), xpd = TRUE, cex = 0.9)
  invisible(x)
}

# The coverage axis: the nominal level and the coverages with their two
# Monte Carlo s.e., with a margin, inside [0, 1].
coverage_limits <- function(cover, se, level) {
  ends <- c(level, cover - 2 * se, cover + 2 * se)
  ends <- range(ends[is.finite(ends)])
  margin <- max(0.02, 0.1 * diff(ends))
  c(max(0, ends[1] - margin), min(1, ends[2] + margin))
}

# The rows `rows` of an observed response (a vector or a matrix, with its
# strata attribute).
repeat_rows <- function(observed, rows) {
  strata <- attr(observed, "strata")
  out <- if (is.matrix(observed)) observed[rows, , drop = FALSE] else observed[rows]
  if (!is.null(strata)) attr(out, "strata") <- strata[rows]
  out
}
