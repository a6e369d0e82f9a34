# Simulation study of selective_lasso(vcov = "sandwich", cluster = ) when
# the working model's variance is wrong: coverage of the targets (the
# projection of the true mean on the selected columns, the working model's
# refit at the population) by the model-based and the robust selective
# intervals, with Monte Carlo standard errors, the uniformity of the null
# p-values (Kolmogorov-Smirnov), the number of infinite intervals, and,
# under a correct model, the median width ratio robust / model-based.
#
# Settings (nominal level 0.90):
#   hetero     Gaussian, n = 300, p = 30, noise sd 0.5 + |x1| + |x4|;
#   cluster    Gaussian, 40 clusters of 8, a cluster effect in every column
#              of x and in the noise (intra-cluster correlation 0.5 each);
#   negbin     counts, negative binomial with size 1.5, fitted with
#              family = "poisson";
#   cox        survival times, 60 clusters of 5 with a gamma frailty
#              (variance 0.5) and cluster effects in x, 20% censored;
#   correct    Gaussian, n = 300, p = 30, homoscedastic: the width ratio.
# Beside them, "sandwich_alone": the coverage of the robust intervals of the
# true support's coefficients, fitted without any selection, which shows
# how much of a shortfall is the sandwich's own at these sample sizes.
# Each replicate fits the same data three times (vcov = "model", the HC0
# sandwich and the corrected one, with the same seed and so the same
# selection; Cox twice). For the Gaussian
# and count settings the target is the fixed-x projection of the true mean
# (selection_targets()); for the frailty setting, where the working Cox model
# is not the truth, it is the population projection: coxph() on the
# selected columns of 300,000 rows drawn from the same law.
#
# Run from the package root after installing the package:
#   Rscript inst/simulation/robust.R [--reps N] [--settings hetero,cluster]
#     [--corrected HC2]
# (default 500 replications, every setting, and HC3 as the corrected
# meat), with one worker of
# future.apply (the future plan is sequential unless set otherwise).
# It prints a table and writes robust.csv.
#
# Results, 500 replications per setting (9.7 minutes on a shared 2-core
# machine, sequential plan): coverage of the selective intervals (Monte
# Carlo s.e.) with the model's variance, the HC0 sandwich (vcov =
# "sandwich") and the leverage-corrected HC3 (vcov = "HC3"; CR3 with
# clusters; not defined for Cox), beside each sandwich's own coverage of the
# true support's coefficients without any selection ("alone"), the KS
# p-value of the null p-values (nulls: variables outside the truth when the
# selection holds it; model/HC0/HC3), the number of infinite intervals and
# the median width ratio to the model-based intervals.
#
#   setting  intervals  model          HC0            HC3            alone HC0/HC3  KS model/HC0/HC3   inf  width
#   hetero         751  0.876 (0.012)  0.900 (0.011)  0.904 (0.011)  0.896/0.907    -                  0    1.47/1.52
#   cluster       2314  0.628 (0.010)  0.865 (0.007)  0.882 (0.007)  0.858/0.896    0.000/0.012/0.082  0    2.83/3.36
#   negbin        2328  0.643 (0.010)  0.875 (0.007)  0.884 (0.007)  0.859/0.879    0.000/0.453/0.563  0    2.56/2.82
#   cox           1410  0.817 (0.010)  0.886 (0.008)  -              0.862/-        0.000/0.166/-      0    1.65/-
#   correct       1747  0.912 (0.007)  0.907 (0.007)  0.912 (0.007)  0.902/0.910    0.029/0.544/0.372  0    1.07/1.10
#
# The HC0 selective intervals cover at least as often as the HC0 sandwich
# does with no selection at all: their shortfall from 0.90 with 40 clusters
# and with overdispersed counts is the HC0 sandwich's own small-sample bias,
# not the selection's. HC3/CR3 removes most of it: every setting is within
# three Monte Carlo s.e. of 0.90, and under a correct model the HC3
# intervals are 10% wider than the model-based ones (HC0: 7%). With
# --corrected HC2 (CR2) the coverage was 0.874 (0.007) with 40 clusters
# and 0.877 (0.007) for the counts, more than three s.e. short (alone 0.870
# and 0.868), at 1.09 times the model's width under a correct model.

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[at + 1]
}
reps <- as.integer(option("reps", 500))
settings <- strsplit(option("settings", "hetero,cluster,negbin,cox,correct"), ",")[[1]]
corrected <- option("corrected", "HC3")
level <- 0.9

# The data of one replicate of a setting: design, response, truth (the mean,
# or the linear predictor), the family and the clusters.
draw_setting <- function(setting, n_big = NULL) {
  switch(setting,
    hetero = , correct = {
      n <- 300; p <- 30
      x <- matrix(stats::rnorm(n * p), n, p)
      mu <- drop(x[, 1:4] %*% c(0.5, -0.4, 0.3, 0.3))
      sd <- if (setting == "hetero") 0.5 + abs(x[, 1]) + abs(x[, 4]) else rep(1.2, n)
      list(x = x, y = mu + sd * stats::rnorm(n), mean = mu, family = "gaussian", cluster = NULL, support = 1:4)
    },
    cluster = {
      G <- 40; m <- 8; n <- G * m; p <- 30
      id <- rep(seq_len(G), each = m)
      x <- (matrix(stats::rnorm(G * p), G, p)[id, ] + matrix(stats::rnorm(n * p), n, p)) / sqrt(2)
      mu <- drop(x[, 1:4] %*% c(0.5, -0.4, 0.3, 0.3))
      noise <- stats::rnorm(G)[id] + stats::rnorm(n)
      list(x = x, y = mu + noise, mean = mu, family = "gaussian", cluster = id, support = 1:4)
    },
    negbin = {
      n <- 300; p <- 30
      x <- matrix(stats::rnorm(n * p), n, p)
      mu <- exp(0.5 + drop(x[, 1:3] %*% c(0.4, -0.3, 0.3)))
      list(x = x, y = stats::rnbinom(n, size = 1.5, mu = mu), mean = mu, family = "poisson", cluster = NULL,
           support = 1:3)
    },
    cox = {
      G <- if (is.null(n_big)) 60 else n_big; m <- 5; n <- G * m; p <- 20
      id <- rep(seq_len(G), each = m)
      x <- (matrix(stats::rnorm(G * p), G, p)[id, ] + matrix(stats::rnorm(n * p), n, p)) / sqrt(2)
      eta <- drop(x[, 1:3] %*% c(0.6, -0.5, 0.4))
      frailty <- stats::rgamma(G, shape = 2, rate = 2)[id]
      time <- stats::rexp(n, frailty * exp(eta))
      censor <- stats::rexp(n, 0.25 * stats::median(frailty * exp(eta)))
      y <- survival::Surv(pmin(time, censor), as.numeric(time <= censor))
      list(x = x, y = y, mean = eta, family = "cox", cluster = id, support = 1:3)
    })
}

# The population projection of the frailty model on a set of columns,
# cached by the set.
cox_population <- local({
  cache <- new.env()
  big <- NULL
  function(S) {
    key <- paste(S, collapse = ",")
    if (!is.null(cache[[key]])) return(cache[[key]])
    if (is.null(big)) {
      old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
      set.seed(20261218)
      big <<- draw_setting("cox", n_big = 60000)
      if (!is.null(old)) assign(".Random.seed", old, globalenv())
    }
    fit <- survival::coxph(big$y ~ big$x[, S, drop = FALSE])
    cache[[key]] <- unname(stats::coef(fit))
    cache[[key]]
  }
})

# Without any selection: the robust variance's own coverage of the true
# support's coefficients (lm()/glm() with sandwich::vcovHC()/vcovCL(), type
# HC0, or coxph(robust = TRUE, cluster = ) times G/(G - 1)), the shortfall
# that the sandwich brings to the selective intervals at these sample sizes.
oracle_coverage <- function(setting, data, type = "HC0") {
  S <- data$support
  XS <- data$x[, S, drop = FALSE]
  G <- if (is.null(data$cluster)) NA else length(unique(data$cluster))
  if (setting == "cox") {
    fit <- survival::coxph(data$y ~ XS, cluster = data$cluster)
    estimate <- stats::coef(fit)
    V <- fit$var * G / (G - 1)
    target <- cox_population(S)
  } else {
    fit <- if (data$family == "gaussian") stats::lm(data$y ~ XS) else stats::glm(data$y ~ XS, family = data$family)
    V <- if (is.null(data$cluster)) sandwich::vcovHC(fit, type = type) else
      sandwich::vcovCL(fit, cluster = data$cluster, type = type)
    estimate <- stats::coef(fit)[-1]
    V <- V[-1, -1, drop = FALSE]
    target <- unname(stats::coef(if (data$family == "gaussian") stats::lm(data$mean ~ XS) else
      stats::glm(data$mean ~ XS, family = stats::quasipoisson()))[-1])
  }
  half <- stats::qnorm(1 - (1 - level) / 2) * sqrt(diag(V))
  abs(unname(estimate) - target) <= half
}

one_replicate <- function(setting, r) {
  data <- draw_setting(setting)
  # The leverage-corrected meat is not defined for Cox's partial likelihood.
  types <- c("model", "sandwich", if (setting != "cox") corrected)
  labels <- c("model", "robust", corrected)[seq_along(types)]
  oracle <- lapply(types[-1], function(type) oracle_coverage(setting, data, if (type == "sandwich") "HC0" else type))
  fits <- lapply(types, function(vcov) {
    tryCatch(suppressMessages(dorvemat::selective_lasso(
      data$x, data$y, family = data$family, level = level, seed = r, progress = FALSE,
      vcov = vcov, cluster = if (vcov != "model") data$cluster)), error = function(e) NULL)
  })
  if (any(vapply(fits, is.null, logical(1))) || !nrow(fits[[1]]$table)) return(NULL)
  S <- fits[[1]]$variables
  target <- if (setting == "cox") cox_population(S) else unname(dorvemat::selection_targets(fits[[1]], data$mean, data$x))
  null <- if (all(data$support %in% S)) !S %in% data$support else rep(FALSE, length(S))
  do.call(rbind, lapply(seq_along(fits), function(k) {
    table <- fits[[k]]$table
    alone <- oracle[[max(k - 1, 1)]]
    data.frame(setting = setting, rep = r, vcov = labels[k], variable = S, target = target,
               lower = table$lower, upper = table$upper, pvalue = table$pvalue, null = null,
               naive_lower = table$naive_lower, naive_upper = table$naive_upper,
               oracle = mean(alone), oracle_n = length(alone))
  }))
}

started <- Sys.time()
rows <- list()
for (setting in settings) {
  parts <- future.apply::future_lapply(seq_len(reps), function(r) one_replicate(setting, r), future.seed = 1L)
  rows[[setting]] <- do.call(rbind, parts)
}
all_rows <- do.call(rbind, rows)
runtime <- difftime(Sys.time(), started, units = "mins")

summary_of <- function(d) {
  covered <- d$lower <= d$target & d$target <= d$upper
  naive <- d$naive_lower <= d$target & d$target <= d$naive_upper
  cover <- mean(covered, na.rm = TRUE)
  nulls <- d$pvalue[d$null]
  data.frame(setting = d$setting[1], vcov = d$vcov[1], intervals = nrow(d),
             coverage = round(cover, 3), mc_se = round(sqrt(cover * (1 - cover) / nrow(d)), 3),
             naive_coverage = round(mean(naive), 3),
             infinite = sum(!is.finite(d$lower) | !is.finite(d$upper)),
             null_p = length(nulls),
             sandwich_alone = round(with(d[!duplicated(d$rep), ], sum(oracle * oracle_n) / sum(oracle_n)), 3),
             ks_p = if (length(nulls) > 5) round(suppressWarnings(stats::ks.test(nulls, "punif")$p.value), 3) else NA,
             median_width = signif(stats::median(d$upper - d$lower), 3))
}
groups <- split(all_rows, list(all_rows$setting, all_rows$vcov), drop = TRUE)
table <- do.call(rbind, lapply(groups, summary_of))
rownames(table) <- NULL
table <- table[order(match(table$setting, settings),
                     match(table$vcov, c("model", "robust", corrected))), ]
ratio <- t(vapply(split(all_rows, all_rows$setting), function(d) {
  m <- d[d$vcov == "model", ]
  vapply(c("robust", corrected), function(type) {
    s <- d[d$vcov == type, ]
    if (!nrow(s)) return(NA_real_)
    stats::median((s$upper - s$lower) / (m$upper - m$lower))
  }, numeric(1))
}, numeric(2)))
print(table, row.names = FALSE)
cat("\nMedian width ratio robust (HC0) and ", corrected, " / model-based, by setting:\n", sep = "")
print(round(ratio, 3))
cat(sprintf("\n%d replications per setting, %.1f minutes\n", reps, as.numeric(runtime)))
utils::write.csv(all_rows, "robust.csv", row.names = FALSE)
