# Sandwich and cluster-robust variances: the naive columns against
# sandwich::vcovHC()/vcovCL() on lm() and glm(), and coxph(robust = TRUE,
# cluster = ), the default left alone, the refusals, and a saved fit.

robust_data <- function(n = 120, p = 6, seed = 1) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  g <- rep(seq_len(n / 4), each = 4)
  eta <- drop(x[, 1:2] %*% c(0.9, -0.8))
  list(x = x, g = g, eta = eta, n = n,
       gaussian = eta + stats::rnorm(n) * (0.5 + abs(x[, 1])),
       binomial = stats::rbinom(n, 1, stats::plogis(eta)),
       poisson = stats::rnbinom(n, size = 1.5, mu = exp(0.3 + eta / 2)),
       time = stats::rexp(n, exp(eta) * stats::rgamma(n / 4, 2, 2)[g]), status = stats::rbinom(n, 1, 0.8))
}

test_that("robust naive columns are the sandwich package's and coxph()'s", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("survival")
  d <- robust_data()
  tight <- stats::glm.control(epsilon = 1e-15, maxit = 100)
  w <- stats::runif(d$n, 0.3, 3)
  reference <- function(family, S, cluster, ties, type, weights) {
    XS <- d$x[, S, drop = FALSE]
    if (family == "cox") {
      fit <- survival::coxph(survival::Surv(d$time, d$status) ~ XS, ties = ties, robust = TRUE, cluster = cluster,
                             control = survival::coxph.control(eps = 1e-12, toler.chol = 1e-13, iter.max = 100))
      G <- length(unique(cluster))
      return(fit$var * (if (is.null(cluster)) 1 else G / (G - 1)))
    }
    fit <- if (family == "gaussian") stats::lm(d$gaussian ~ XS, weights = weights) else
      stats::glm(d[[family]] ~ XS, family = family, control = tight, weights = weights)
    V <- if (is.null(cluster)) sandwich::vcovHC(fit, type = type) else
      sandwich::vcovCL(fit, cluster = cluster, type = type)
    V[-1, -1, drop = FALSE]
  }
  cases <- expand.grid(family = c("gaussian", "binomial", "poisson", "cox"), clustered = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  cases <- rbind(cases, data.frame(family = "cox", clustered = c(FALSE, TRUE)))
  cases$ties <- c(rep("efron", 8), "breslow", "breslow")
  cases$type <- "HC0"
  cases$weighted <- FALSE
  # The leverage-corrected meats, with prior weights where the cluster
  # blocks of the weighted hat matrix are not symmetric.
  cases <- rbind(cases, data.frame(
    family = c("gaussian", "gaussian", "gaussian", "binomial", "binomial", "poisson", "poisson"),
    clustered = c(FALSE, TRUE, TRUE, FALSE, TRUE, FALSE, TRUE), ties = "efron",
    type = c("HC2", "HC3", "HC2", "HC3", "HC2", "HC2", "HC3"),
    weighted = c(FALSE, FALSE, TRUE, FALSE, FALSE, TRUE, TRUE)))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    y <- if (case$family == "cox") survival::Surv(d$time, d$status) else d[[case$family]]
    cluster <- if (case$clustered) d$g
    weights <- if (case$weighted) w
    fit <- selective_lasso(d$x, y, family = case$family, vcov = if (case$type == "HC0") "sandwich" else case$type,
                           cluster = cluster, weights = weights, seed = 3, progress = FALSE,
                           ties = if (case$family == "cox") case$ties else NULL)
    label <- paste(case$family, case$ties, case$type, if (case$clustered) "clustered", if (case$weighted) "weighted")
    expect_gt(length(fit$selected), 0)
    V <- reference(case$family, fit$variables, cluster, case$ties, case$type, weights)
    expect_equal(unname(fit$covariance), unname(V), tolerance = 1e-8, label = label)
    expect_equal(fit$table$naive_se, unname(sqrt(diag(V))), tolerance = 1e-8, label = label)
    expect_equal(fit$table$naive_df, rep(Inf, nrow(fit$table)))
    z <- fit$table$estimate / fit$table$naive_se
    expect_equal(fit$table$naive_pvalue, 2 * stats::pnorm(-abs(z)))
  }
})

test_that("robust Cox scores take entry times, strata and weights as coxph() does", {
  skip_if_not_installed("survival")
  d <- robust_data(seed = 4)
  start <- stats::runif(d$n, 0, stats::quantile(d$time, 0.1))
  keep <- start < d$time
  stratum <- rep(1:2, length.out = d$n)[keep]
  w <- stats::runif(sum(keep), 0.5, 2)
  y <- survival::Surv(start[keep], d$time[keep], d$status[keep])
  frame <- data.frame(d$x[keep, ], stratum = stratum, g = d$g[keep])
  strata <- survival::strata
  fit <- selective_lasso(y ~ . - stratum - g + strata(stratum), data = frame, family = "cox", weights = w,
                         cluster = ~g, seed = 2, progress = FALSE)
  XS <- d$x[keep, fit$variables, drop = FALSE]
  ref <- survival::coxph(y ~ XS + strata(stratum), weights = w, cluster = frame$g,
                         control = survival::coxph.control(eps = 1e-12, toler.chol = 1e-13, iter.max = 100))
  G <- length(unique(frame$g))
  expect_equal(unname(fit$covariance), unname(ref$var) * G / (G - 1), tolerance = 1e-8)
})

test_that("the robust variance reaches full-model and combination targets, and clusters of one are the sandwich", {
  skip_if_not_installed("sandwich")
  d <- robust_data(seed = 2)
  full <- selective_lasso(d$x, d$gaussian, vcov = "sandwich", target = "full", seed = 1, progress = FALSE,
                          combinations = list(gap = c(x1 = 1, x2 = -1)), p.adjust = "holm")
  V <- sandwich::vcovHC(stats::lm(d$gaussian ~ d$x), type = "HC0")[-1, -1]
  rows <- full$table$type == "full"
  S <- full$variables[rows]
  expect_equal(unname(full$covariance[rows, rows]), unname(V[S, S]), tolerance = 1e-8)
  weights <- c(1, -1)[match(c("x1", "x2"), colnames(d$x)[S])]
  expect_equal(full$table$std_error[!rows], sqrt(drop(weights %*% V[c(1, 2), c(1, 2)] %*% weights)), tolerance = 1e-8)
  expect_equal(full$table$p_adjusted, stats::p.adjust(full$table$pvalue, "holm"))
  # HC3 of the full target: the leverages of the regression on all variables.
  full3 <- selective_lasso(d$x, d$gaussian, vcov = "HC3", target = "full", seed = 1, progress = FALSE)
  V3 <- sandwich::vcovHC(stats::lm(d$gaussian ~ d$x), type = "HC3")[-1, -1]
  expect_equal(unname(full3$covariance), unname(V3[full3$variables, full3$variables]), tolerance = 1e-8)
  # Each row its own cluster: the sandwich times n/(n - 1); relabelled
  # clusters: the same fit.
  own <- selective_lasso(d$x, d$gaussian, cluster = seq_len(d$n), seed = 1, progress = FALSE)
  hc <- selective_lasso(d$x, d$gaussian, vcov = "sandwich", seed = 1, progress = FALSE)
  expect_equal(own$covariance, hc$covariance * d$n / (d$n - 1))
  a <- selective_lasso(d$x, d$gaussian, cluster = d$g, seed = 1, progress = FALSE)
  b <- selective_lasso(d$x, d$gaussian, cluster = paste0("c", (7 * d$g) %% 31), seed = 1,
                       progress = FALSE)
  expect_equal(a$table, b$table)
})

test_that("the default variance is the model's, and a robust fit says which it is", {
  d <- robust_data(seed = 3)
  default <- selective_lasso(d$x, d$gaussian, seed = 1, progress = FALSE)
  model <- selective_lasso(d$x, d$gaussian, vcov = "model", seed = 1, progress = FALSE)
  expect_identical(default$table, model$table)
  expect_null(default$variance)
  expect_false(any(grepl("variance:", capture.output(print(default)))))
  robust <- selective_lasso(d$x, d$gaussian, cluster = d$g, seed = 1, progress = FALSE)
  expect_identical(robust$selected, default$selected)
  expect_identical(robust$table$estimate, default$table$estimate)
  expect_false(isTRUE(all.equal(robust$table$lower, default$table$lower)))
  expect_output(print(robust), "variance: cluster-robust, 30 clusters")
  expect_output(print(summary(robust)), "cluster-robust, 30 clusters .* standard errors")
  hc <- selective_lasso(d$x, d$gaussian, vcov = "sandwich", seed = 1, progress = FALSE)
  expect_output(print(hc), "variance: sandwich \\(HC0\\)")
})

test_that("a cluster formula is evaluated in data and follows subset, and a saved robust fit keeps its laws", {
  d <- robust_data(seed = 5)
  frame <- data.frame(y = d$gaussian, d$x, school = d$g)
  rows <- seq_len(d$n) > 8
  by_formula <- selective_lasso(y ~ . - school, data = frame, subset = rows, cluster = ~school, seed = 1,
                                progress = FALSE)
  by_vector <- selective_lasso(d$x[rows, ], d$gaussian[rows], cluster = d$g[rows], seed = 1, progress = FALSE)
  expect_equal(by_formula$table, by_vector$table)
  expect_equal(by_formula$variance$clusters, length(unique(d$g[rows])))
  path <- tempfile(fileext = ".rds")
  saveRDS(by_formula, path)
  loaded <- readRDS(path)
  expect_equal(confint(loaded, level = 0.8), confint(by_formula, level = 0.8))
  expect_equal(tidy(loaded, conf.int = TRUE), tidy(by_formula, conf.int = TRUE))
  expect_output(print(loaded), "cluster-robust")
})

test_that("robust fits of sparse and file-backed designs match the dense one", {
  skip_if_not_installed("bigstatsr")
  d <- robust_data(seed = 6)
  x <- d$x * (abs(d$x) > 0.4)
  dense <- selective_lasso(x, d$poisson, family = "poisson", cluster = d$g, seed = 1, progress = FALSE)
  sparse <- selective_lasso(Matrix::Matrix(x, sparse = TRUE), d$poisson, family = "poisson", cluster = d$g,
                            seed = 1, progress = FALSE)
  expect_equal(sparse$table, dense$table, tolerance = 1e-8)
  unnamed <- unname(x)
  backed <- selective_lasso(bigstatsr::as_FBM(unnamed), d$gaussian, cluster = d$g, seed = 1, progress = FALSE)
  expect_equal(backed$table, selective_lasso(unnamed, d$gaussian, cluster = d$g, seed = 1, progress = FALSE)$table,
               tolerance = 1e-8)
})

test_that("bad vcov and cluster are refused by name", {
  d <- robust_data(seed = 7)
  fit <- function(...) selective_lasso(d$x, d$gaussian, seed = 1, progress = FALSE, ...)
  cases <- list(
    list(args = list(vcov = "HC1"), msg = "`vcov` must be \"model\", \"sandwich\", \"HC2\" or \"HC3\""),
    list(args = list(vcov = c("model", "sandwich")), msg = "`vcov` must be"),
    list(args = list(vcov = "model", cluster = d$g), msg = "`cluster` asks for a cluster-robust"),
    list(args = list(cluster = d$g[-1]), msg = "`cluster` has length 119 but there are 120 observations"),
    list(args = list(cluster = replace(d$g, 3, NA)), msg = "`cluster` has NA"),
    list(args = list(cluster = rep("a", d$n)), msg = "`cluster` puts every observation in one cluster"),
    list(args = list(cluster = rep(1:2, d$n / 2)), msg = "`cluster` has 2 clusters, no more than the 3 selected"),
    list(args = list(cluster = ~ a + b), msg = "`cluster` as a formula must name one variable")
  )
  for (case in cases) expect_error(do.call(fit, case$args), case$msg, fixed = TRUE)
  skip_if_not_installed("survival")
  expect_error(selective_lasso(d$x, survival::Surv(stats::rexp(d$n), rep(1, d$n)), family = "cox", vcov = "HC2",
                               cluster = d$g, progress = FALSE),
               "`vcov = \"HC2\"` is not defined for family = \"cox\"", fixed = TRUE)
})

test_that("HC2 and HC3 refuse a refit that fits an observation or a cluster exactly, and match on clusters of one", {
  d <- robust_data(seed = 7)
  own <- selective_lasso(d$x, d$gaussian, vcov = "HC3", cluster = seq_len(d$n), seed = 1, progress = FALSE)
  hc <- selective_lasso(d$x, d$gaussian, vcov = "HC3", seed = 1, progress = FALSE)
  expect_equal(own$covariance, hc$covariance)
  expect_output(print(own), "cluster-robust, 120 clusters \\(CR3\\)")
  expect_output(print(hc), "sandwich \\(HC3\\)")
  # A selected indicator of one cluster (of one row) is fitted exactly: its
  # leverage is 1.
  x <- d$x
  x[, 6] <- as.numeric(d$g == 1)
  y <- x[, 1] + 8 * x[, 6] + stats::rnorm(d$n)
  expect_error(selective_lasso(x, y, vcov = "HC2", cluster = d$g, seed = 1, progress = FALSE),
               "the refit on the selected variables fits a cluster exactly", fixed = TRUE)
  x[, 6] <- as.numeric(seq_len(d$n) == 5)
  y <- x[, 1] + 12 * x[, 6] + stats::rnorm(d$n)
  expect_error(selective_lasso(x, y, vcov = "HC3", seed = 1, progress = FALSE), "fits an observation exactly",
               fixed = TRUE)
})

test_that("design_check() refits a robust fit with its clusters and takes a noise sd per row", {
  d <- robust_data(seed = 8)
  frame <- data.frame(y = d$gaussian, d$x, school = d$g)
  fit <- selective_lasso(y ~ . - school, data = frame, cluster = ~school, seed = 1, progress = FALSE)
  check <- design_check(fit, nsim = 2, seed = 1, null_run = FALSE, noise_sd = 0.5 + abs(d$x[, 1]))
  expect_true(all(is.na(check$errors)))
  expect_gt(sum(check$summary$targets), 0)
  expect_output(print(check), "noise sd from 0.5\\d* to .* \\(one per row\\)")
  expect_error(design_check(fit, nsim = 2, noise_sd = c(1, 2)), "`noise_sd` has 2 values")
})
