# Methods of a selective_lasso fit: broom's tidiers, the stats generics, the
# refusals, and a fit that goes through saveRDS() and readRDS().

fit_quietly <- function(...) selective_lasso(..., progress = FALSE)

cars <- transform(mtcars, cyl = factor(cyl), gear = factor(gear))
cars_fit <- fit_quietly(mpg ~ ., data = cars, seed = 1)

test_that("tidy() and glance() give the table under broom's names", {
  fit <- cars_fit
  tab <- fit$table
  td <- tidy(fit)
  expect_identical(names(td), c("term", "estimate", "p.value", "conf.low", "conf.high", "estimate.mle",
                                "std.error.mle", "estimate.median", "naive.std.error", "naive.statistic",
                                "naive.p.value", "naive.low", "naive.high", "type"))
  expect_identical(td$term, tab$variable)
  expect_equal(td$estimate, tab$estimate)
  expect_equal(td$naive.std.error, tab$naive_se)
  expect_equal(td$naive.statistic, tab$estimate / tab$naive_se)
  expect_equal(td$p.value, tab$pvalue)
  expect_equal(cbind(td$conf.low, td$conf.high), cbind(tab$lower, tab$upper))
  expect_equal(cbind(td$naive.low, td$naive.high), cbind(tab$naive_lower, tab$naive_upper))
  expect_equal(td$naive.p.value, tab$naive_pvalue)
  expect_false(any(c("conf.low", "naive.low") %in% names(tidy(fit, conf.int = FALSE))))

  # Another level is recomputed from the stored laws, as confint() does.
  td90 <- tidy(fit, conf.level = 0.9)
  expect_equal(unname(cbind(td90$conf.low, td90$conf.high)), unname(confint(fit, level = 0.9)))
  expect_equal(unname(cbind(td90$naive.low, td90$naive.high)),
               unname(confint(fit, level = 0.9, type = "naive")))
  expect_true(all(td90$conf.low > td$conf.low & td90$conf.high < td$conf.high))
  ex <- tidy(fit, exponentiate = TRUE)
  ratios <- c("estimate", "conf.low", "conf.high", "estimate.mle", "estimate.median", "naive.low", "naive.high")
  expect_equal(ex[ratios], exp(td[ratios]))
  kept <- setdiff(names(td), ratios)
  expect_identical(ex[kept], td[kept])
  expect_identical(names(tidy(fit_quietly(mpg ~ ., data = cars, seed = 1, p.adjust = "BH")))[6], "p.adjusted")

  gl <- glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_identical(names(gl), c("nobs", "p", "lambda", "sigma", "sigma.method", "randomization",
                                "kappa", "tau", "n.selected", "n.screened", "level", "standardize",
                                "seed"))
  expect_identical(gl$seed, 1)
  expect_equal(unlist(gl[c("nobs", "p", "lambda", "sigma", "kappa", "n.selected", "n.screened")]),
               c(nobs = 32, p = ncol(model.matrix(mpg ~ ., cars)) - 1, lambda = fit$lambda,
                 sigma = fit$sigma, kappa = 1, n.selected = length(fit$selected), n.screened = 0))
  expect_identical(gl$sigma.method, fit$sigma_method)
  expect_identical(glance(fit_quietly(mpg ~ ., data = cars, seed = 1, tau = 1))$randomization,
                   "isotropic")
})

test_that("a formula fit names its results as model.matrix() names the columns", {
  mm <- model.matrix(mpg ~ ., cars)[, -1]
  expect_identical(names(coef(cars_fit, type = "lasso")), colnames(mm))
  expect_true(all(tidy(cars_fit)$term %in% colnames(mm)))
  factor_fit <- fit_quietly(mpg ~ cyl + wt + hp, data = cars, seed = 1, penalty.factor = c(cyl6 = 0, cyl8 = 0, wt = 1, hp = 1))
  expect_true(all(c("cyl6", "cyl8") %in% factor_fit$selected))
  E <- factor_fit$selected
  refit <- coef(lm(cars$mpg ~ model.matrix(mpg ~ cyl + wt + hp, cars)[, E]))[-1]
  expect_equal(unname(coef(factor_fit)[E]), unname(refit), tolerance = 1e-5)
})

test_that("coef, vcov, nobs and sigma agree with lm on the selected columns", {
  m <- sparse_model(70, 6, signal = c(1.2, -1, 0.8))
  colnames(m$X) <- paste0("v", 1:6)
  fit <- fit_quietly(m$X, m$y, seed = 3)
  E <- fit$selected
  expect_gt(length(E), 1)
  ls_fit <- lm(m$y ~ m$X[, E])
  expect_equal(coef(fit), setNames(unname(coef(ls_fit)[-1]), E), tolerance = 1e-5)
  XE <- scale(m$X[, E], scale = FALSE)
  expect_equal(vcov(fit), vcov(ls_fit)[-1, -1], tolerance = 1e-8, ignore_attr = TRUE)
  expect_identical(dimnames(vcov(fit)), list(E, E))
  expect_equal(sqrt(diag(vcov(fit))), setNames(fit$table$naive_se, E), tolerance = 1e-10)
  expect_identical(nobs(fit), 70L)
  expect_identical(sigma(fit), fit$sigma)
  expect_identical(coef(fit, type = "lasso"), fit$coefficients)
  expect_identical(names(fit$coefficients), colnames(m$X))
  expect_true(all(fit$coefficients[setdiff(colnames(m$X), E)] == 0))
})

test_that("methods without a meaning refuse, and so does any argument a method cannot honour", {
  fit <- cars_fit
  for (method in list(deviance, logLik, AIC, BIC, df.residual,
                     terms, model.frame, model.matrix, case.names)) {
    expect_error(method(fit), class = "dorvemat_unsupported_method")
  }
  # formula() is refused only where there is no formula (see test-workflow-habits.R).
  expect_equal(formula(fit), formula(lm(mpg ~ ., data = cars)), ignore_attr = TRUE)
  expect_error(deviance(fit), "not available: .*chosen by a lasso on the same data")
  expect_error(model.frame(fit), "not available: .*keeps its results, not the data")
  expect_identical(variable.names(fit), names(coef(fit)))
  cases <- list(
    list(quote(tidy(fit, conf.lvl = 0.9)), "tidy\\(\\) .*`conf.lvl`"),
    list(quote(glance(fit, 1)), "glance\\(\\) .*unnamed"),
    list(quote(coef(fit, complete = TRUE)), "coef\\(\\) .*`complete`"),
    list(quote(vcov(fit, complete = TRUE)), "vcov\\(\\) .*`complete`"),
    list(quote(nobs(fit, use.fallback = TRUE)), "nobs\\(\\) .*`use.fallback`"),
    list(quote(confint(fit, levl = 0.9)), "confint\\(\\) .*`levl`"),
    list(quote(as.data.frame(fit, conf.level = 0.9)), "as.data.frame\\(\\) .*`conf.level`"),
    list(quote(summary(fit, level = 0.9)), "summary\\(\\) .*`level`"),
    list(quote(print(fit, level = 0.9)), "print\\(\\) .*`level`"),
    list(quote(tidy(fit, conf.level = 95)), "`conf.level` must be a single number strictly between 0 and 1"),
    list(quote(tidy(fit, exponentiate = NA)), "`exponentiate` must be TRUE or FALSE"),
    list(quote(as.data.frame(fit, level = 2)), "`level` must be"),
    list(quote(coef(fit, type = "naive")), "should be one of"),
    list(quote(residuals(fit, type = "partial")), "should be one of"),
    list(quote(predict(fit, newdata = list(1))), "`newdata` must be a data frame")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("as.data.frame honours level and row.names; summary is the coefficient table", {
  fit <- cars_fit
  df90 <- as.data.frame(fit, level = 0.9)
  expect_equal(unname(cbind(df90$lower, df90$upper)), unname(confint(fit, level = 0.9)))
  expect_equal(unname(cbind(df90$naive_lower, df90$naive_upper)),
               unname(confint(fit, level = 0.9, type = "naive")))
  expect_identical(df90[c("variable", "estimate", "pvalue")], fit$table[c("variable", "estimate", "pvalue")])
  expect_identical(as.data.frame(fit), fit$table)
  expect_identical(rownames(as.data.frame(fit, row.names = fit$table$variable)), fit$table$variable)
  s <- summary(fit)
  expect_equal(unname(s$coefficients),
               unname(as.matrix(fit$table[c("estimate", "median_unbiased", "lower", "upper", "pvalue")])))
  out <- capture.output(print(s))
  expect_true(any(grepl("^Signif. codes", out)))
  expect_true(any(grepl("^Call:", out)))
})

test_that("confint() labels its columns as confint.lm() does, at any level", {
  reference <- lm(mpg ~ wt, data = cars)
  levels <- c(0.95, 0.9, 0.5, 0.123456, 0.999, 0.9999999, 1e-7)
  for (level in levels) {
    expected <- colnames(confint(reference, level = level))
    expect_identical(colnames(confint(cars_fit, level = level)), expected, info = format(level))
    expect_identical(colnames(confint(cars_fit, level = level, type = "naive")), expected,
                     info = format(level))
  }
})

test_that("a fit reloaded in a fresh session gives every method, at another level too, without broom", {
  skip_if_not_installed("callr")
  fit <- cars_fit
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(fit, path)
  results <- function(fit, tidy, glance) {
    list(confint = confint(fit, level = 0.9), naive = confint(fit, level = 0.9, type = "naive"),
         frame = as.data.frame(fit, level = 0.8), tidy = tidy(fit, conf.level = 0.8),
         glance = glance(fit), coef = coef(fit), lasso = coef(fit, type = "lasso"),
         vcov = vcov(fit), nobs = nobs(fit),
         # The legend of the stars quotes as the session's locale does.
         summary = grep("^Signif", capture.output(summary(fit)), invert = TRUE, value = TRUE),
         print = capture.output(print(fit)))
  }
  child <- callr::r(function(path, results) {
    # The package's namespace only: neither dorvemat nor broom is attached.
    loadNamespace("dorvemat")
    out <- results(readRDS(path), generics::tidy, generics::glance)
    out$broom_loaded <- "broom" %in% loadedNamespaces()
    out
  }, args = list(path = path, results = results))
  expect_false(child$broom_loaded)
  child$broom_loaded <- NULL
  expect_equal(child, results(fit, tidy, glance))
  expect_true(all(child$confint[, 1] > fit$table$lower & child$confint[, 2] < fit$table$upper))
})

test_that("broom's tidy() and glance() find the methods", {
  skip_if_not_installed("broom")
  expect_identical(broom::tidy(cars_fit, conf.level = 0.9), tidy(cars_fit, conf.level = 0.9))
  expect_identical(broom::glance(cars_fit), glance(cars_fit))
})

# Columns in units that differ by seven orders of magnitude, with a
# Gaussian (screened-in targets and a contrast), a binary and a count
# response on the same design.
plot_fits <- local({
  set.seed(5)
  n <- 150
  X <- matrix(rnorm(n * 8), n, 8) %*% diag(10^(-2:5))
  colnames(X) <- paste0("v", 1:8)
  eta <- drop(scale(X)[, 1:3] %*% c(0.9, -0.8, 0.6))
  y <- eta + rnorm(n)
  list(
    X = X, y = y,
    gaussian = fit_quietly(X, y, seed = 1, screen = list(top_k = 2),
                           combinations = list(`v1 - v2` = c(v1 = 1, v2 = -1))),
    binomial = fit_quietly(X, rbinom(n, 1, plogis(eta)), family = "binomial", seed = 1,
                           screen = list(top_k = 1)),
    poisson = fit_quietly(X, rpois(n, exp(eta / 2)), family = "poisson", seed = 1)
  )
})

# The rows a plot should show, from tidy() and the columns of the data.
expected_plot_rows <- function(fit, X, standardized, exponentiate) {
  td <- tidy(fit)
  # The standard deviation with divisor n, as the fit scales the columns.
  column_sd <- apply(X, 2, function(v) sqrt(mean((v - mean(v))^2)))
  unit <- if (standardized) ifelse(td$type == "combination", 1, column_sd[td$term]) else 1
  ends <- td[c("estimate", "naive.low", "naive.high", "conf.low", "conf.high")] * unit
  if (exponentiate) ends <- exp(ends)
  data.frame(variable = td$term, type = td$type, ends, p.value = td$p.value)
}

test_that("plot() and autoplot() show the targets in the order, number and scale asked for", {
  skip_if_not_installed("ggplot2")
  # Every family with every order, and every pair of settings at least once.
  cases <- data.frame(family = rep(c("gaussian", "binomial", "poisson"), 3),
                      order = rep(c("estimate", "p.value", "none"), each = 3),
                      top = c(NA, 2, 2, 2, NA, NA, 2, NA, NA),
                      standardized = c(FALSE, FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE),
                      stringsAsFactors = FALSE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    fit <- plot_fits[[case$family]]
    top <- if (is.na(case$top)) NULL else case$top
    label <- paste(unlist(case), collapse = " ")
    expect_no_warning(expect_identical(plot(fit, order = case$order, top = top,
                                            standardized = case$standardized), fit))
    plot <- ggplot2::autoplot(fit, order = case$order, top = top, standardized = case$standardized)
    expect_no_warning(ggplot2::ggplot_build(plot))
    rows <- plot$data
    total <- nrow(fit$table)
    shown <- if (is.null(top)) total else top
    expect_identical(nrow(rows), as.integer(shown), label = label)
    expect_identical(rows$position, rev(seq_len(shown)))
    # Binomial and Poisson fits are drawn as ratios unless told otherwise.
    ratio <- case$family != "gaussian"
    want <- expected_plot_rows(fit, plot_fits$X, case$standardized, ratio)
    want <- want[match(rows$variable, want$variable), ]
    expect_equal(rows$estimate, want$estimate, tolerance = 1e-12, label = label)
    expect_equal(cbind(rows$lower, rows$upper), cbind(want$conf.low, want$conf.high), tolerance = 1e-12,
                 label = label)
    expect_equal(cbind(rows$naive_lower, rows$naive_upper), cbind(want$naive.low, want$naive.high),
                 tolerance = 1e-12, label = label)
    expect_identical(rows$type, want$type)
    # The top n are those with the smallest selective p-values.
    expect_true(all(rows$p.value <= min(c(setdiff(fit$table$pvalue, rows$p.value), Inf))), label = label)
    switch(case$order,
      estimate = expect_false(is.unsorted(rev(rows$estimate)), label = label),
      p.value = expect_false(is.unsorted(rows$p.value), label = label),
      none = expect_false(is.unsorted(match(rows$variable, fit$table$variable)), label = label))
    if (shown < total) {
      expect_identical(plot$labels$subtitle,
                       sprintf("The %d of %d targets with the smallest selective p-values", shown, total))
    } else {
      expect_null(plot$labels$subtitle)
    }
    expect_identical(plot$labels$x, paste0(
      c(gaussian = "coefficient", binomial = "odds ratio", poisson = "rate ratio")[[case$family]],
      if (case$standardized) " per standard deviation of the variable"))
  }
  expect_identical(ggplot2::autoplot(plot_fits$gaussian)$labels$caption,
                   "Contrasts are in the units of their variables, not standardized")
  expect_null(ggplot2::autoplot(plot_fits$gaussian, standardized = FALSE)$labels$caption)
  # Log odds and log rates, and exp() of a linear model's coefficients, on request.
  log_odds <- ggplot2::autoplot(plot_fits$binomial, exponentiate = FALSE, standardized = FALSE)
  expect_equal(log_odds$data$lower, tidy(plot_fits$binomial)$conf.low[match(log_odds$data$variable,
                                                                             tidy(plot_fits$binomial)$term)])
  expect_identical(log_odds$labels$x, "coefficient (log odds ratio)")
  exp_gaussian <- ggplot2::autoplot(plot_fits$gaussian, exponentiate = TRUE, standardized = FALSE, order = "none")
  expect_equal(exp_gaussian$data$upper, tidy(plot_fits$gaussian, exponentiate = TRUE)$conf.high)
})

test_that("the standardized plot does not depend on the units of the columns", {
  skip_if_not_installed("ggplot2")
  fit <- plot_fits$gaussian
  units <- 10^c(3, -2, 0, 1, 0, 0, 0, -5)
  rescaled <- fit_quietly(sweep(plot_fits$X, 2, units, `*`), plot_fits$y, seed = 1,
                          screen = list(top_k = 2))
  before <- ggplot2::autoplot(fit, order = "none")$data
  after <- ggplot2::autoplot(rescaled, order = "none")$data
  columns <- before$type != "combination"
  expect_identical(after$variable, before$variable[columns])
  ends <- c("estimate", "naive_lower", "naive_upper", "lower", "upper")
  expect_equal(after[ends], before[columns, ends], tolerance = 1e-6, ignore_attr = TRUE)
  # Per unit of the variable, a column in units 1000 times larger has a
  # coefficient 1000 times smaller.
  per_unit <- ggplot2::autoplot(rescaled, order = "none", standardized = FALSE)$data
  expect_equal(per_unit$estimate, fit$table$estimate[columns] / units[match(per_unit$variable, colnames(plot_fits$X))],
               tolerance = 1e-6)
})

test_that("an unbounded interval runs to the edge of the plot with an arrowhead", {
  fit <- plot_fits$binomial
  fit$table$upper[1] <- Inf
  fit$table$lower[2] <- -Inf
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_warning(plot(fit))
  skip_if_not_installed("ggplot2")
  plot <- ggplot2::autoplot(fit, order = "none")
  expect_identical(plot$data$upper[1], Inf)
  expect_identical(plot$data$lower[2], 0)
  expect_no_warning(built <- ggplot2::ggplot_build(plot))
  arrows <- Filter(function(layer) !is.null(layer$geom_params$arrow), plot$layers)
  expect_length(arrows, 1)
  # Drawn from the estimate, on the selective segment below each row.
  expect_equal(arrows[[1]]$data[c("position", "to", "from")],
               data.frame(position = c(2, 3) - 0.15, to = c(-Inf, Inf),
                          from = log(plot$data$estimate[2:1])), ignore_attr = TRUE)
})

test_that("plot() and autoplot() refuse a wrong order, top or scale, naming the argument", {
  fit <- plot_fits$gaussian
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(quote(plot(fit, top = 0)), "`top` must be NULL \\(all targets\\) or a whole number"),
    list(quote(plot(fit, top = 2.5)), "`top` must be"),
    list(quote(plot(fit, top = "3")), "`top` must be"),
    list(quote(plot(fit, top = c(1, 2))), "`top` must be"),
    list(quote(plot(fit, order = "size")), "should be one of"),
    list(quote(plot(fit, standardized = NA)), "`standardized` must be TRUE or FALSE"),
    list(quote(plot(fit, exponentiate = "yes")), "`exponentiate` must be TRUE or FALSE")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  skip_if_not_installed("ggplot2")
  expect_error(ggplot2::autoplot(fit, top = -1), "`top` must be")
  expect_error(ggplot2::autoplot(fit, scale = "sd"), "autoplot\\(\\) .*`scale`")
})

test_that("autoplot() returns a ggplot, also for an empty selection", {
  skip_if_not_installed("ggplot2")
  plot <- ggplot2::autoplot(cars_fit, standardized = TRUE)
  expect_s3_class(plot, "ggplot")
  built <- ggplot2::ggplot_build(plot)
  expect_identical(nrow(built$data[[2]]), nrow(cars_fit$table))
  m <- sparse_model(40, 5, signal = 0)
  empty <- suppressMessages(fit_quietly(m$X, m$y, sigma = 1, lambda = 50, seed = 1))
  expect_s3_class(ggplot2::ggplot_build(ggplot2::autoplot(empty)), "ggplot_built")
  expect_identical(nrow(tidy(empty)), 0L)
  expect_output(print(summary(empty)), "no variable was selected")
})

# One small design for the comparisons with lm() and glm(): three signals,
# prior weights and an offset.
refit_data <- local({
  set.seed(11)
  n <- 80
  X <- matrix(rnorm(n * 6), n, dimnames = list(NULL, paste0("x", 1:6)))
  list(X = X, n = n, w = runif(n, 0.5, 2), o = rnorm(n, sd = 0.3),
       gaussian = drop(X[, 1:3] %*% c(1, -0.8, 0.5)) + rnorm(n),
       binomial = rbinom(n, 1, plogis(X[, 1] - X[, 2])),
       poisson = rpois(n, exp(0.3 + 0.5 * X[, 1] - 0.4 * X[, 2])))
})

refit_cases <- list(
  list(family = "gaussian", weighted = FALSE, offset = FALSE),
  list(family = "gaussian", weighted = TRUE, offset = TRUE),
  list(family = "binomial", weighted = TRUE, offset = FALSE),
  list(family = "poisson", weighted = FALSE, offset = TRUE),
  list(family = "poisson", weighted = TRUE, offset = TRUE, dispersion = "estimated")
)

# The fit of a case and glm() on its selected variables with the same data.
refit_case <- function(case) {
  d <- refit_data
  weights <- if (case$weighted) d$w
  offset <- if (case$offset) d$o
  y <- d[[case$family]] + (if (case$offset && case$family == "gaussian") d$o else 0)
  fit <- selective_lasso(d$X, y, family = case$family, weights = weights, offset = offset,
                         dispersion = case$dispersion, seed = 4, progress = FALSE)
  family <- if (identical(case$dispersion, "estimated")) quasipoisson() else get(case$family)()
  reference <- suppressWarnings(glm(y ~ d$X[, fit$selected, drop = FALSE], family = family, weights = weights,
                                    offset = offset, control = glm.control(epsilon = 1e-14, maxit = 100)))
  list(fit = fit, reference = reference, y = y)
}

test_that("the naive columns are what lm() and glm() on the selected variables give", {
  for (case in refit_cases) {
    r <- refit_case(case)
    fit <- r$fit
    tab <- fit$table
    expect_gt(nrow(tab), 0)
    s <- summary(r$reference)$coefficients[-1, , drop = FALSE]
    v <- vcov(r$reference)[-1, -1, drop = FALSE]
    # confint(lm()) for the linear model; confint.default(glm()) with
    # dispersion 1, and summary(glm())'s t tests with an estimated one.
    quantile <- if (case$family == "gaussian" || !is.null(case$dispersion)) {
      qt(0.975, df.residual(r$reference))
    } else qnorm(0.975)
    ends <- s[, 1] + outer(s[, 2], c(-1, 1) * quantile)
    if (case$family == "gaussian") expect_equal(unname(confint(lm(r$reference))[-1, ]), unname(ends))
    if (is.null(case$dispersion) && case$family != "gaussian") {
      expect_equal(unname(confint.default(r$reference)[-1, , drop = FALSE]), unname(ends))
    }
    label <- paste(case$family, case$weighted, case$offset)
    expect_equal(cbind(tab$naive_lower, tab$naive_upper), unname(ends), tolerance = 1e-8, label = label)
    expect_equal(tab$naive_se, unname(s[, 2]), tolerance = 1e-8, label = label)
    expect_equal(tab$naive_pvalue, unname(s[, 4]), tolerance = 1e-8, label = label)
    expect_equal(unname(vcov(fit)), unname(v), tolerance = 1e-8, label = label)
    td <- tidy(fit)
    expect_equal(td$naive.statistic, unname(s[, 3]), tolerance = 1e-8, label = label)
    expect_equal(unname(summary(fit)$naive), unname(s), tolerance = 1e-8, label = label)
  }
})

test_that("naive inference of screened, full-model and contrast targets is lm() on their model", {
  d <- refit_data
  fit <- selective_lasso(d$X, d$gaussian, seed = 4, screen = list(top_k = 2), progress = FALSE,
                         combinations = list(d12 = c(x1 = 1, x2 = -1)))
  tab <- fit$table
  E <- fit$selected
  expect_true(all(c("x1", "x2") %in% E))
  expect_identical(sum(tab$type == "screened"), 2L)
  for (j in which(tab$type == "screened")) {
    reference <- lm(d$gaussian ~ d$X[, c(E, tab$variable[j])])
    expect_equal(c(tab$naive_lower[j], tab$naive_upper[j]), unname(confint(reference)[length(E) + 2, ]),
                 tolerance = 1e-8)
  }
  on_E <- lm(d$gaussian ~ d$X[, E])
  weights <- replace(numeric(length(E) + 1), match(c("x1", "x2"), E) + 1, c(1, -1))
  se <- sqrt(drop(t(weights) %*% vcov(on_E) %*% weights))
  row <- tab$variable == "d12"
  expect_equal(tab$naive_se[row], se, tolerance = 1e-8)
  expect_equal(tab$naive_pvalue[row], 2 * pt(-abs(sum(weights * coef(on_E)) / se), df.residual(on_E)),
               tolerance = 1e-8)

  full <- selective_lasso(d$X, d$gaussian, seed = 4, target = "full", progress = FALSE)
  reference <- lm(d$gaussian ~ d$X)
  rows <- match(full$table$variable, colnames(d$X)) + 1
  expect_equal(cbind(full$table$naive_lower, full$table$naive_upper), unname(confint(reference)[rows, ]),
               tolerance = 1e-8)
  expect_equal(full$table$naive_pvalue, unname(summary(reference)$coefficients[rows, 4]), tolerance = 1e-8)
})

test_that("fitted, residuals and predict are glm()'s on the selected variables", {
  d <- refit_data
  for (case in refit_cases[-5]) {
    r <- refit_case(case)
    fit <- r$fit
    reference <- r$reference
    label <- paste(case$family, case$weighted, case$offset)
    expect_equal(unname(fitted(fit)), unname(fitted(reference)), tolerance = 1e-8, label = label)
    for (type in c("deviance", "pearson", "working", "response")) {
      expect_equal(unname(residuals(fit, type = type)), unname(residuals(reference, type = type)),
                   tolerance = 1e-8, label = paste(label, type))
    }
    expect_equal(unname(predict(fit)), unname(predict(reference)), tolerance = 1e-8, label = label)
    new <- d$X[1:5, ] + 0.5
    offset <- if (case$offset) d$o[1:5] else NULL
    eta <- drop(cbind(1, new[, fit$selected]) %*% coef(reference)) + (if (case$offset) offset else 0)
    expect_equal(unname(predict(fit, new, newoffset = offset)), eta, tolerance = 1e-8, label = label)
    expect_equal(unname(predict(fit, new, type = "response", newoffset = offset)),
                 reference$family$linkinv(eta), tolerance = 1e-8, label = label)
    if (case$offset) expect_error(predict(fit, new), "`newoffset` is missing")
  }
  # A formula fit builds the model matrix of new data, factors and offset() included.
  ins <- MASS::Insurance
  fit <- selective_lasso(Claims ~ District + Group + Age + offset(log(Holders)), data = ins,
                         family = "poisson", seed = 1, progress = FALSE)
  mm <- model.matrix(~ District + Group + Age, ins)[, -1]
  reference <- glm(ins$Claims ~ mm[, fit$selected], offset = log(ins$Holders), family = poisson)
  expect_equal(unname(predict(fit, newdata = ins[1:7, ], type = "response")), unname(fitted(reference)[1:7]),
               tolerance = 1e-8)
  expect_error(predict(fit, newx = mm, newdata = ins), "not both")
  expect_error(predict(cars_fit, newx = matrix(0, 2, 3)), "`newx` has 3 columns but the fit was made on")
})

test_that("coef() gives the estimate, the adjusted estimates and the lasso solution", {
  fit <- cars_fit
  for (type in c("estimate", "mle", "median_unbiased")) {
    expect_identical(coef(fit, type = type), setNames(fit$table[[type]], fit$table$variable))
  }
  expect_identical(coef(fit, type = "lasso"), fit$coefficients)
})

test_that("print and summary show the adjusted estimate and p-values, and flag what excludes the estimate", {
  fit <- fit_quietly(mpg ~ ., data = cars, seed = 1, p.adjust = "holm")
  tab <- fit$table
  s <- summary(fit)
  expect_identical(colnames(s$coefficients), c("Estimate", "Adjusted", "Lower 2.5 %", "Upper 97.5 %",
                                               "Pr(sel)", "Pr(adj)"))
  expect_equal(unname(s$coefficients), unname(as.matrix(tab[c("estimate", "median_unbiased", "lower",
                                                              "upper", "pvalue", "p_adjusted")])))
  expect_identical(s$significant, tab$variable[tab$p_adjusted < 0.05])
  out <- capture.output(print(s))
  expect_true(any(grepl("Significant at 0.05, selective \\(holm-adjusted\\)", out)))
  expect_true(any(grepl("p.adjusted", capture.output(print(fit)))))
  # A table whose interval excludes its estimate is flagged with the reason.
  flagged <- fit
  flagged$table[1, c("lower", "upper")] <- sort(tab$estimate[1] * c(2, 3))
  out <- capture.output(print(flagged))
  expect_true(any(grepl("!", out[grepl(tab$variable[1], out)][1], fixed = TRUE)))
  expect_true(any(grepl("^! interval excludes the estimate \\(hp\\): a larger estimate", out)))
  expect_false(any(grepl("excludes", capture.output(print(cars_fit)))))
})
