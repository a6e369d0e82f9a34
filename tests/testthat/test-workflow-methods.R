# Methods of a selective_lasso fit: broom's tidiers, the stats generics, the
# refusals, and a fit that goes through saveRDS() and readRDS().

fit_quietly <- function(...) selective_lasso(..., progress = FALSE)

cars <- transform(mtcars, cyl = factor(cyl), gear = factor(gear))
cars_fit <- fit_quietly(mpg ~ ., data = cars, seed = 1)

test_that("tidy() and glance() give the table under broom's names", {
  fit <- cars_fit
  tab <- fit$table
  td <- tidy(fit)
  expect_identical(names(td)[1:7], c("term", "estimate", "std.error", "statistic", "p.value",
                                     "conf.low", "conf.high"))
  expect_true(all(c("naive.low", "naive.high", "naive.p.value", "type") %in% names(td)))
  expect_identical(td$term, tab$variable)
  expect_equal(td$estimate, tab$estimate)
  expect_equal(td$std.error, tab$std_error)
  expect_equal(td$statistic, tab$estimate / tab$std_error)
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
  expect_equal(ex[c("estimate", "conf.low", "conf.high")], exp(td[c("estimate", "conf.low", "conf.high")]))
  expect_equal(ex$std.error, td$std.error)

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
  expect_equal(vcov(fit), fit$sigma^2 * solve(crossprod(XE)), tolerance = 1e-5,
               ignore_attr = TRUE)
  expect_identical(dimnames(vcov(fit)), list(E, E))
  expect_equal(sqrt(diag(vcov(fit))), setNames(fit$table$std_error, E), tolerance = 1e-10)
  expect_identical(nobs(fit), 70L)
  expect_identical(sigma(fit), fit$sigma)
  expect_identical(coef(fit, type = "lasso"), fit$coefficients)
  expect_identical(names(fit$coefficients), colnames(m$X))
  expect_true(all(fit$coefficients[setdiff(colnames(m$X), E)] == 0))
})

test_that("methods without a meaning refuse, and so does any argument a method cannot honour", {
  fit <- cars_fit
  for (method in list(fitted, residuals, resid, predict, deviance, logLik, AIC, BIC, df.residual,
                     formula, terms, model.frame, model.matrix, case.names)) {
    expect_error(method(fit), class = "dorvemat_unsupported_method")
  }
  expect_error(fitted(fit), "not available: .*inference on the coefficients of the selected")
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
    list(quote(coef(fit, type = "naive")), "should be one of")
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
  expect_equal(unname(s$coefficients), unname(as.matrix(fit$table[c("estimate", "std_error", "lower", "upper", "pvalue")])))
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

test_that("autoplot() returns a ggplot, also for an empty selection", {
  skip_if_not_installed("ggplot2")
  plot <- ggplot2::autoplot(cars_fit, standardized = TRUE)
  expect_s3_class(plot, "ggplot")
  built <- ggplot2::ggplot_build(plot)
  expect_identical(nrow(built$data[[2]]), 2L * nrow(cars_fit$table))
  m <- sparse_model(40, 5, signal = 0)
  empty <- suppressMessages(fit_quietly(m$X, m$y, sigma = 1, lambda = 50, seed = 1))
  expect_s3_class(ggplot2::ggplot_build(ggplot2::autoplot(empty)), "ggplot_built")
  expect_identical(nrow(tidy(empty)), 0L)
  expect_output(print(summary(empty)), "no variable was selected")
})
