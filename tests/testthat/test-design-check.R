# A small design with two clear effects, fitted with a known sigma.
check_fixture <- function() {
  set.seed(21)
  x <- matrix(rnorm(50 * 6), 50, 6, dimnames = list(NULL, paste0("X", 1:6)))
  y <- drop(x[, 1:2] %*% c(1.2, -1)) + rnorm(50)
  fit <- suppressMessages(selective_lasso(x, y, sigma = 1, seed = 5, progress = FALSE))
  list(x = x, y = y, fit = fit)
}

test_that("a design check reports coverage, null p-values and per-variable rates", {
  f <- check_fixture()
  x <- f$x
  check <- design_check(f$fit, nsim = 4, seed = 1)
  expect_s3_class(check, "design_check")
  expect_identical(check$summary$run, c("truth", "null"))
  expect_identical(check$variables$variable, colnames(x))
  # The default truth is the fit's estimates on its selected variables.
  truth <- replace(numeric(6), f$fit$variables, f$fit$table$estimate)
  expect_equal(unname(check$beta), truth)
  rows <- check$replications
  expect_true(all(rows$replication %in% 1:4))
  # Every target of the global null is 0, so every reported p-value is null.
  expect_true(all(rows$null[rows$run == "null"]))
  expect_equal(check$summary$null_targets[2], sum(rows$run == "null"))
  v <- check$variables
  expect_true(all(v$selected >= v$power & v$power >= 0 & v$selected <= 1))
  # The coverage is the fraction of targets inside their intervals,
  # recomputed from the replications.
  t1 <- rows[rows$run == "truth", ]
  expect_equal(check$summary$coverage[1], mean(t1$lower <= t1$target & t1$target <= t1$upper))
  # Same seed, same numbers; a quoted call with `x` passed explicitly
  # gives the same check as the fit.
  again <- design_check(quote(selective_lasso(x, f$y, sigma = 1, seed = 5, progress = FALSE)),
                        nsim = 4, seed = 1)
  expect_identical(again$replications, rows)
  expect_output(print(check), "Coverage of the targets")
  path <- tempfile(fileext = ".png")
  png(path, width = 900)
  plot(check)
  dev.off()
  expect_gt(file.size(path), 0)
  unlink(path)
})

test_that("a formula fit is checked on its model matrix", {
  fit <- suppressMessages(selective_lasso(mpg ~ wt + hp + factor(cyl), data = mtcars, seed = 2,
                                          progress = FALSE))
  check <- design_check(fit, nsim = 2, seed = 3, null_run = FALSE)
  expect_identical(check$summary$run, "truth")
  expect_identical(check$variables$variable, c("wt", "hp", "factor(cyl)6", "factor(cyl)8"))
  other <- mtcars
  local({
    mtcars <- NULL
    expect_error(design_check(fit, nsim = 2, envir = environment()), "pass them as `data`")
    from_data <- design_check(fit, nsim = 2, seed = 3, null_run = FALSE, data = other,
                              envir = environment())
    expect_identical(from_data$replications, check$replications)
  })
})

test_that("design_check refuses bad inputs, naming the argument", {
  f <- check_fixture()
  fit <- f$fit
  # Each case changes one argument of a valid check.
  cases <- list(
    list(list(fit_or_call = 1), "`fit_or_call` must be a selective_lasso fit"),
    list(list(fit_or_call = quote(lm(y ~ x))), "`fit_or_call` must call selective_lasso"),
    list(list(nsim = 0), "`nsim` must be a whole number"),
    list(list(nsim = 2.5), "`nsim` must be a whole number"),
    list(list(seed = "a"), "`seed` must be a single number"),
    list(list(level = 1.5), "`level`"),
    list(list(beta = 1:3), "`beta` must be 6 finite numbers"),
    list(list(beta = c(NA, 1:5)), "`beta` must be 6 finite numbers"),
    list(list(beta = setNames(1:6, paste0("Z", 1:6))), "names of `beta`"),
    list(list(noise_sd = -1), "`noise_sd`"),
    list(list(null_run = NA), "`null_run`"),
    list(list(x = f$x[, 1:5]), "`x` is 50 x 5 but the fit was made on an 50 x 6"),
    list(list(x = NULL), "`x` of the call is not found"),
    list(list(lamda = 1), "`lamda` in `...` is not an argument"),
    list(list(lower.limits = 1), "every refit failed, the first with: `lower.limits`")
  )
  for (case in cases) {
    args <- list(fit_or_call = fit, x = f$x, nsim = 1, envir = globalenv())
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(design_check, args, quote = TRUE), case[[2]],
                 class = "dorvemat_argument_error")
  }
})

test_that("the results do not depend on the future plan", {
  skip_on_cran()
  skip_if_not_installed("future")
  f <- check_fixture()
  x <- f$x
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::sequential)
  sequential <- design_check(f$fit, nsim = 3, seed = 7)
  future::plan(future::multisession, workers = 2)
  parallel <- design_check(f$fit, nsim = 3, seed = 7)
  expect_identical(parallel$replications, sequential$replications)
  expect_identical(parallel$summary, sequential$summary)
  # Another seed gives other responses.
  other <- design_check(f$fit, nsim = 3, seed = 8)
  expect_false(identical(other$replications$estimate, sequential$replications$estimate))
})

test_that("the global null gives roughly uniform selective p-values", {
  skip_on_cran()
  f <- check_fixture()
  x <- f$x
  # A low lambda lets noise variables in, so that null targets are many.
  fit <- suppressMessages(selective_lasso(x, f$y, sigma = 1, seed = 5, lambda = 0.08, progress = FALSE))
  check <- design_check(fit, beta = numeric(6), nsim = 40, seed = 11, null_run = FALSE)
  rows <- check$replications
  expect_true(all(rows$null))
  expect_gt(nrow(rows), 60)
  # Loose bounds: the p-values of one replication are dependent and the
  # number of replications is small.
  expect_gt(check$summary$ks_pvalue, 1e-3)
  expect_lt(check$summary$null_rejections, 0.15)
  expect_lt(abs(check$pvalue_quantiles[1, "50%"] - 0.5), 0.15)
})

# A binary or count response on a 200 x 10 design with three effects.
family_check_fixture <- function(family) {
  set.seed(31)
  x <- matrix(rnorm(200 * 10), 200, 10, dimnames = list(NULL, paste0("X", 1:10)))
  eta <- 0.2 + drop(x[, 1:3] %*% (if (family == "binomial") c(1, -1, 0.6) else c(0.5, -0.5, 0.3)))
  y <- if (family == "binomial") rbinom(200, 1, plogis(eta)) else rpois(200, exp(eta))
  fit <- selective_lasso(x, y, family = family, seed = 2, progress = FALSE)
  list(x = x, y = y, fit = fit)
}

test_that("binomial and Poisson fits are checked on responses of their own law", {
  for (family in c("binomial", "poisson")) {
    f <- family_check_fixture(family)
    x <- f$x
    fit <- f$fit
    check <- design_check(fit, nsim = 20, seed = 4)
    expect_identical(check$family, family)
    expect_true(is.na(check$noise_sd))
    expect_true(all(is.na(check$errors)), label = family)
    expect_true(all(!is.na(check$summary$coverage)))
    rows <- check$replications
    # The truth is the refit's mean: its slopes are the fit's estimates and
    # its intercept the glm() refit's. Each replication's targets are the
    # coefficients of the population refit on its own selection, computed
    # here by glm() on that mean.
    E <- fit$variables
    refit <- glm(f$y ~ x[, E], family = family, control = glm.control(epsilon = 1e-12))
    truth <- unname(fitted(refit))
    expect_equal(unname(check$beta[E]), unname(coef(refit)[-1]), tolerance = 1e-8)
    quasi <- if (family == "binomial") quasibinomial() else quasipoisson()
    for (r in c(1, 7)) {
      mine <- rows[rows$run == "truth" & rows$replication == r, ]
      expected <- coef(glm(truth ~ x[, mine$column], family = quasi,
                           control = glm.control(epsilon = 1e-12)))[-1]
      expect_equal(mine$target, unname(expected), tolerance = 1e-7, label = paste(family, r))
    }
    # The global null: every target of every refit is 0.
    expect_lt(max(abs(rows$target[rows$run == "null"])), 1e-8)
    expect_true(all(rows$null[rows$run == "null"]))
    # Same seed, same responses and refits.
    expect_identical(design_check(fit, nsim = 20, seed = 4)$replications, rows)
    expect_output(print(check), paste("Design check: 20 simulated responses per run,", family,
                                      "responses"))
    expect_error(design_check(fit, nsim = 2, noise_sd = 1),
                 paste0("`noise_sd` is used only for a gaussian fit: the responses of a ", family),
                 class = "dorvemat_argument_error")
    expect_error(design_check(fit, nsim = 2, family = "gaussian"),
                 "`family` in `...` cannot change the family of the fit", class = "dorvemat_argument_error")
    expect_error(design_check(fit, nsim = 2, x = scale(x)),
                 "`x` is not the design the fit was made on: column means/sds differ \\(first at column 1 \\(X1\\)\\)",
                 class = "dorvemat_argument_error")
  }
})

test_that("refits of a rare binary outcome that stop are recorded, not fatal", {
  set.seed(41)
  x <- matrix(rnorm(40 * 4), 40, 4)
  y <- replace(numeric(40), c(3, 30), 1)
  fit <- suppressMessages(selective_lasso(x, y, family = "binomial", seed = 1, progress = FALSE))
  # Two events in forty: a simulated response with no event at all is
  # common, and its refit stops on the check of y.
  check <- design_check(fit, nsim = 12, seed = 2, beta = numeric(4))
  failed <- !is.na(check$errors)
  expect_true(any(failed) && !all(failed))
  expect_true(any(grepl("`y` has only one class", check$errors[failed])))
  tasks <- paste(rep(c("truth", "null"), each = 12), 1:12)
  expect_false(any(paste(check$replications$run, check$replications$replication) %in% tasks[failed]))
  expect_output(print(check), "refit\\(s\\) failed and are left out")
})
