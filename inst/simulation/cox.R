# Simulation study of selective_lasso() for survival times (family = "cox"):
# coverage of the refit targets (the coefficients of the selected variables
# in the Cox model on them, solving the expected score equations given the
# risk sets; see selection_targets()) by the selective and the naive
# intervals, infinite intervals, and the law of the selective p-values of
# null targets. The designs: right-censored times with 0%, 30% and 60%
# censoring, n > p and p > n; times rounded to a grid (heavy ties, Efron's
# partial likelihood); three strata with different baseline hazards
# (glmnet's stratifySurv() response); counting-process data with delayed
# entry and a covariate that changes value during follow-up; and the small
# samples n = 150, p = 300 with 40% censored and n = 300, p = 20, where
# coxph()'s own Wald intervals for a fixed model of the selected size (the
# selected variables, on an independent sample of the same law) show how
# much of any shortfall is the Cox model's own large-sample approximation.
#
# Run from the package root after installing the package:
#   Rscript inst/simulation/cox.R [replications] [output directory] [settings, e.g. 1,3] [stream]
# The replications run through future.apply under whatever future plan is
# set: R_FUTURE_PLAN=multisession runs them on the cores of the machine,
# with the same results as one process.
# It prints a table and writes cox.csv. Setting i draws its data from seed
# i + 1000·stream (stream 0 by default): runs with other streams add
# independent replications.

sys.source(system.file("simulation", "targets.R", package = "dorvemat", mustWork = TRUE), envir = environment())

# The censoring rate c of exponential censoring times that censors the
# share `censoring` of observations whose event times are exponential with
# rates e^η: observation i is censored with probability c / (c + e^η_i).
censoring_rate <- function(eta, censoring) {
  if (censoring == 0) return(0)
  stats::uniroot(function(c) mean(c / (c + exp(eta))) - censoring, c(1e-8, 1e8), tol = 1e-10)$root
}

# One data set of a design: Gaussian columns, `signal` on the first k
# coefficients and the rest zero, event times with hazard h(t)·e^η and
# exponential censoring at `rate`.
#   "right":    h = 1; right-censored times.
#   "ties":     h = 1, times rounded up to a grid of `grid` (heavy ties).
#   "strata":   three strata of equal size with Weibull baselines of shapes
#               0.7, 1, 1.5 and scales 0.5, 1, 2; a stratifySurv() response.
#   "counting": h = 1, delayed entry at a uniform time (subjects whose exit
#               comes first are never seen, and are replaced), and the first
#               covariate redrawn at a uniform time during follow-up: a
#               subject whose follow-up passes it has two rows (start, stop],
#               with the old and the new value.
# Returns the design (one row per row of data), the response, and the true
# linear predictor of each row.
cox_design_data <- function(n, p, k, signal, rate, design = "right", grid = 0.05) {
  beta <- c(rep(signal, length.out = k), rep(0, p - k))
  if (design == "counting") return(counting_data(n, p, beta, rate))
  X <- matrix(stats::rnorm(n * p), n, p)
  colnames(X) <- paste0("x", seq_len(p))
  eta <- drop(X %*% beta)
  censor <- if (rate > 0) stats::rexp(n, rate) else rep(Inf, n)
  if (design == "strata") {
    stratum <- rep_len(1:3, n)
    shape <- c(0.7, 1, 1.5)[stratum]
    scale <- c(0.5, 1, 2)[stratum]
    event <- scale * (stats::rexp(n) / exp(eta))^(1 / shape)
    y <- survival::Surv(pmin(event, censor), as.numeric(event <= censor))
    return(list(X = X, y = glmnet::stratifySurv(y, stratum), eta = eta))
  }
  event <- stats::rexp(n, exp(eta))
  time <- pmin(event, censor)
  if (design == "ties") time <- grid * ceiling(time / grid)
  list(X = X, y = cbind(time = time, status = as.numeric(event <= censor)), eta = eta)
}

counting_data <- function(n, p, beta, rate) {
  rows <- list()
  seen <- 0
  while (seen < n) {
    m <- 2 * (n - seen)
    X <- matrix(stats::rnorm(m * p), m, p)
    changed <- stats::rnorm(m)
    entry <- stats::runif(m, 0, 0.3)
    change <- stats::runif(m, 0, 1.5)
    eta1 <- drop(X %*% beta)
    eta2 <- eta1 + beta[1] * (changed - X[, 1])
    # The cumulative hazard is e^η₁·t up to the change and grows at e^η₂
    # after it; the event is where it reaches an exponential draw.
    draw <- stats::rexp(m)
    event <- ifelse(draw < exp(eta1) * change, draw / exp(eta1), change + (draw - exp(eta1) * change) / exp(eta2))
    censor <- if (rate > 0) stats::rexp(m, rate) else rep(Inf, m)
    exit <- pmin(event, censor)
    keep <- which(exit > entry)[seq_len(min(n - seen, sum(exit > entry)))]
    for (i in keep) {
      status <- as.numeric(event[i] <= censor[i])
      if (exit[i] > change[i] && change[i] > entry[i]) {
        rows[[length(rows) + 1]] <- list(x = rbind(X[i, ], replace(X[i, ], 1, changed[i])),
                                         y = rbind(c(entry[i], change[i], 0), c(change[i], exit[i], status)),
                                         eta = c(eta1[i], eta2[i]))
      } else {
        # Followed wholly before the change, or wholly after it.
        before <- exit[i] <= change[i]
        rows[[length(rows) + 1]] <- list(x = rbind(if (before) X[i, ] else replace(X[i, ], 1, changed[i])),
                                         y = rbind(c(entry[i], exit[i], status)),
                                         eta = if (before) eta1[i] else eta2[i])
      }
    }
    seen <- seen + length(keep)
  }
  X <- do.call(rbind, lapply(rows, `[[`, "x"))
  colnames(X) <- paste0("x", seq_len(p))
  y <- do.call(rbind, lapply(rows, `[[`, "y"))
  colnames(y) <- c("start", "stop", "status")
  list(X = X, y = y, eta = unlist(lapply(rows, `[[`, "eta")))
}

# The censoring rate of a design that censors about the share `censoring`,
# found on one large sample of it (the share of subjects, not of rows).
design_censoring_rate <- function(k, signal, censoring, design) {
  if (censoring == 0) return(0)
  share <- function(rate) {
    set.seed(99)
    d <- cox_design_data(4000, k, k, signal, rate, design)
    1 - sum(response_status(d$y)) / 4000
  }
  stats::uniroot(function(r) share(r) - censoring, c(1e-3, 50), tol = 1e-4)$root
}

# The status column of a response of any of the forms above.
response_status <- function(y) if (inherits(y, "Surv")) unclass(y)[, "status"] else y[, "status"]

# The population targets of a set of columns: the coefficients of coxph()
# on those columns in one sample of `size` subjects of the same law (the
# limit that the partial likelihood estimate converges to, rather than the
# targets given the observed risk sets). The columns are independent, so
# the targets depend only on which signal columns the set holds, in which
# order, and where its noise columns stand: the sample has the k signal
# columns and as many noise columns as needed, drawn once per setting, and
# the coefficients are kept per pattern in `memo`.
population_targets <- function(cols, k, signal, rate, ties, memo, size = 40000) {
  big_cols <- ifelse(cols <= k, cols, k + cumsum(cols > k))
  key <- paste(big_cols, collapse = ",")
  if (is.null(memo[[key]])) {
    if (is.null(memo$sample) || ncol(memo$sample$X) < max(big_cols)) {
      memo$sample <- cox_design_data(size, k + 40, k, signal, rate, "right")
    }
    big <- memo$sample
    XE <- big$X[, big_cols, drop = FALSE]
    fit <- survival::coxph(survival::Surv(big$y[, "time"], big$y[, "status"]) ~ XE, ties = ties)
    memo[[key]] <- unname(stats::coef(fit))
  }
  memo[[key]]
}

# coxph()'s Wald intervals for a fixed model: the columns `cols`, on an
# independent data set of the same design, covering that data set's target
# (the same definition as selection_targets(): the root of the expected
# score equations given its risk sets under the true linear predictor).
fixed_model_coverage <- function(cols, n, p, k, signal, rate, design, level, ties, population = NULL) {
  d <- cox_design_data(n, p, k, signal, rate, design)
  XE <- d$X[, cols, drop = FALSE]
  XE <- XE - rep(colMeans(XE), each = nrow(XE))
  y <- d$y
  if (!inherits(y, "Surv")) {
    y <- if ("start" %in% colnames(y)) survival::Surv(y[, "start"], y[, "stop"], y[, "status"]) else
      survival::Surv(y[, "time"], y[, "status"])
  }
  strata <- attr(d$y, "strata")
  fit <- tryCatch(if (is.null(strata)) survival::coxph(y ~ XE, ties = ties) else
    survival::coxph(y ~ XE + survival::strata(strata), ties = ties), error = function(e) NULL,
    warning = function(w) NULL)
  if (is.null(fit)) return(c(covered = NA, targets = length(cols), population_covered = NA))
  response <- dorvemat:::cox_response(d$y, nrow(XE), ties)
  ones <- rep(1, nrow(XE))
  truth <- dorvemat:::cox_evaluate(response, d$eta, ones)$gradient
  target <- dorvemat:::cox_newton(XE, response, ones, numeric(nrow(XE)), c = drop(crossprod(XE, truth)))$beta
  z <- stats::qnorm(1 - (1 - level) / 2)
  se <- sqrt(diag(stats::vcov(fit)))
  covered <- abs(stats::coef(fit) - target) <= z * se
  c(covered = sum(covered), targets = length(cols),
    population_covered = if (!is.null(population)) sum(abs(stats::coef(fit) - population) <= z * se) else NA)
}

# One setting: `reps` data sets of a design, each fitted at the package's
# default lambda times `lambda_scale` (below 1 lets more noise variables in,
# so that the null p-values are seen; NULL for the default lambda itself).
# With `fixed_model`, each replication also measures coxph()'s Wald
# coverage for the selected model on an independent data set.
simulate_cox_setting <- function(n, p, k, signal, censoring, reps, level = 0.9, seed = 1,
                                 lambda_scale = 1, kappa = 1, design = "right", ties = "efron",
                                 fixed_model = FALSE, population = FALSE) {
  set.seed(seed)
  memo <- new.env()
  rate <- if (design == "right") {
    calibration <- drop(matrix(stats::rnorm(1e5 * k), ncol = k) %*% rep(signal, length.out = k))
    censoring_rate(calibration, censoring)
  } else {
    design_censoring_rate(k, signal, censoring, design)
  }
  progress <- progressr::progressor(steps = reps)
  # Each replication draws from its own stream of the seed: the same rows
  # under any future plan.
  rows <- future.apply::future_lapply(seq_len(reps), function(r) {
    on.exit(progress())
    row <- NULL
    d <- cox_design_data(n, p, k, signal, rate, design)
    X <- d$X
    y <- d$y
    events <- sum(response_status(y))
    # The default lambda's level for a null Cox model: the scores' standard
    # deviation is about sqrt(events / n) per unit column, on glmnet's scale.
    lambda <- if (!is.null(lambda_scale)) lambda_scale * sqrt(2 * log(p)) * sqrt((1 + kappa) * events) / nrow(X)
    fit <- tryCatch(suppressMessages(dorvemat::selective_lasso(
      X, y, family = "cox", lambda = lambda, kappa = kappa, level = level, ties = ties,
      seed = r + 1000 * seed, progress = FALSE)),
      error = function(e) e)
    if (inherits(fit, "error")) {
      row <- refused_row(r, censored = NA, events = NA, fixed_covered = NA, fixed_targets = NA,
                               fixed_population_covered = NA, population_covered = NA)
      return(row)
    }
    if (!nrow(fit$table)) return(row)
    target <- dorvemat::selection_targets(fit, d$eta, X)
    selected <- fit$table$type == "selected"
    limit <- if (population) population_targets(fit$variables[selected], k, signal, rate, ties, memo)
    population_target <- rep(NA_real_, nrow(fit$table))
    if (population) population_target[selected] <- limit
    fixed <- if (fixed_model) {
      fixed_model_coverage(fit$variables[selected], n, p, k, signal, rate, design, level, ties, limit)
    } else c(covered = NA, targets = NA, population_covered = NA)
    row <- target_rows(r, fit, target, censored = 1 - events / n, events = events,
                             fixed_covered = fixed[["covered"]], fixed_targets = fixed[["targets"]],
                             fixed_population_covered = fixed[["population_covered"]],
                             population_covered = fit$table$lower <= population_target &
                               population_target <= fit$table$upper)
    row
  }, future.seed = seed)
  do.call(rbind, rows)
}

# The share censored and the events are averaged over the fits that were
# not refused; coxph()'s fixed-model coverage (one row per replication) is
# pooled over its targets.
summarise_cox_setting <- function(res, label, level) {
  fitted <- res[res$type != "refused", , drop = FALSE]
  first <- fitted[!duplicated(fitted$rep), , drop = FALSE]
  fixed <- first[!is.na(first$fixed_covered), , drop = FALSE]
  fixed_coverage <- if (nrow(fixed)) sum(fixed$fixed_covered) / sum(fixed$fixed_targets) else NA_real_
  extra <- c("events", "fixed_covered", "fixed_targets", "fixed_population_covered", "population_covered")
  summary <- summarise_targets(res[, setdiff(names(res), extra)], level,
                               setting = label, censored = mean(first$censored), events = mean(first$events))
  population <- fitted$population_covered[!is.na(fitted$population_covered)]
  summary$population_coverage <- if (length(population)) mean(population) else NA_real_
  summary$coxph_fixed_population_coverage <- if (nrow(fixed) && any(!is.na(fixed$fixed_population_covered))) {
    sum(fixed$fixed_population_covered) / sum(fixed$fixed_targets)
  } else NA_real_
  summary$coxph_fixed_coverage <- fixed_coverage
  summary$coxph_fixed_targets <- if (nrow(fixed)) sum(fixed$fixed_targets) else 0
  summary$coxph_fixed_mc_se <- if (nrow(fixed)) {
    sqrt(sum((fixed$fixed_covered - fixed_coverage * fixed$fixed_targets)^2)) / sum(fixed$fixed_targets)
  } else NA_real_
  summary
}

# The designs: three signals of a few standard errors of a coefficient
# (about 1/sqrt(events)), a lambda below the default so that noise
# variables enter too; then ties, strata and counting-process data; then
# the two small-sample settings at the default lambda, with coxph()'s
# fixed-model coverage beside them.
cox_settings <- list(
  list(label = "n = 300, p = 30, no censoring", n = 300, p = 30, censoring = 0, signal = 0.3),
  list(label = "n = 300, p = 30, 30% censored", n = 300, p = 30, censoring = 0.3, signal = 0.35),
  list(label = "n = 300, p = 30, 60% censored", n = 300, p = 30, censoring = 0.6, signal = 0.45),
  list(label = "n = 300, p = 600, no censoring", n = 300, p = 600, censoring = 0, signal = 0.3),
  list(label = "n = 300, p = 600, 30% censored", n = 300, p = 600, censoring = 0.3, signal = 0.35),
  list(label = "n = 300, p = 600, 60% censored", n = 300, p = 600, censoring = 0.6, signal = 0.45),
  list(label = "n = 300, p = 30, tied times, Efron", n = 300, p = 30, censoring = 0.3, signal = 0.35,
       design = "ties"),
  list(label = "n = 300, p = 30, tied times, Breslow", n = 300, p = 30, censoring = 0.3, signal = 0.35,
       design = "ties", ties = "breslow"),
  list(label = "n = 300, p = 30, 3 strata", n = 300, p = 30, censoring = 0.3, signal = 0.35, design = "strata"),
  list(label = "n = 300, p = 30, start-stop", n = 300, p = 30, censoring = 0.3, signal = 0.35,
       design = "counting"),
  list(label = "n = 150, p = 300, 40% censored, default lambda", n = 150, p = 300, censoring = 0.4,
       signal = 0.45, lambda_scale = NULL, fixed_model = TRUE, population = TRUE),
  list(label = "n = 300, p = 20, 30% censored, default lambda", n = 300, p = 20, censoring = 0.3,
       signal = 0.35, lambda_scale = NULL, fixed_model = TRUE, population = TRUE)
)

run_cox_study <- function(reps, out_dir, level = 0.9, which = seq_along(cox_settings), stream = 0) {
  dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
  summary <- NULL
  results <- list()
  for (i in which) {
    s <- cox_settings[[i]]
    res <- simulate_cox_setting(s$n, s$p, k = 3, signal = s$signal, censoring = s$censoring, reps = reps,
                                level = level, seed = i + 1000 * stream,
                                lambda_scale = if ("lambda_scale" %in% names(s)) s$lambda_scale else 0.7,
                                design = if (is.null(s$design)) "right" else s$design,
                                ties = if (is.null(s$ties)) "efron" else s$ties,
                                fixed_model = isTRUE(s$fixed_model), population = isTRUE(s$population))
    results[[s$label]] <- res
    summary <- rbind(summary, summarise_cox_setting(res, s$label, level))
  }
  utils::write.csv(summary, file.path(out_dir, "cox.csv"), row.names = FALSE)
  list(summary = summary, results = results)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  reps <- if (length(args) >= 1) as.integer(args[1]) else 200L
  out_dir <- if (length(args) >= 2) args[2] else "simulation-output"
  which <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else seq_along(cox_settings)
  stream <- if (length(args) >= 4) as.integer(args[4]) else 0L
  study <- run_cox_study(reps, out_dir, which = which, stream = stream)
  print(study$summary, digits = 3, row.names = FALSE)
  cat("table written to", normalizePath(file.path(out_dir, "cox.csv")), "\n")
}
