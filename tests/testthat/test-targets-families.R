# The true values of the targets for every response family, checked against
# an independent refit in base R, and the design a fit accepts for them.

# A design whose columns are in different units, and a response of the
# family from a mean that the selected model does not capture exactly (a
# quadratic term in x4), so that the targets are projections, not the
# coefficients of the truth.
family_case <- function(family, n = 200, p = 10, seed = 1) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n, p) %*% diag(c(1, 3, 0.5, rep(1, p - 3)))
  colnames(X) <- paste0("x", seq_len(p))
  signal <- switch(family, gaussian = c(1.5, -0.5, 4), binomial = c(1.2, -0.7, 3),
                   poisson = c(0.5, -0.15, 1.2))
  eta <- 0.2 + drop(X[, 1:3] %*% signal) + 0.2 * X[, 4]^2
  mean <- switch(family, gaussian = eta, binomial = stats::plogis(eta), poisson = exp(eta))
  y <- switch(family, gaussian = mean + stats::rnorm(n), binomial = stats::rbinom(n, 1, mean),
              poisson = stats::rpois(n, mean))
  list(X = X, y = y, mean = mean)
}

# The coefficients of the population refit on the columns `cols`, by glm()
# (lm() for the linear model) on the true means.
population_refit <- function(family, mean, X, cols) {
  xs <- X[, cols, drop = FALSE]
  fit <- switch(family,
    gaussian = stats::lm(mean ~ xs),
    binomial = stats::glm(mean ~ xs, family = stats::quasibinomial(),
                          control = stats::glm.control(epsilon = 1e-12)),
    poisson = stats::glm(mean ~ xs, family = stats::quasipoisson(),
                         control = stats::glm.control(epsilon = 1e-12)))
  unname(coef(fit)[-1])
}

test_that("selected, screened and contrast targets are the population refit's coefficients", {
  cases <- expand.grid(family = c("gaussian", "binomial", "poisson"), standardize = c(TRUE, FALSE),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    family <- cases$family[i]
    d <- family_case(family, seed = i)
    label <- paste(family, cases$standardize[i])
    contrasts <- list(d13 = c(x1 = 1, x3 = -1), mix = c(x3 = 0.5, x1 = 2, x2 = -1))
    fit <- suppressMessages(selective_lasso(
      d$X, d$y, family = family, sigma = if (family == "gaussian") 1, seed = 6, progress = FALSE,
      standardize = cases$standardize[i], screen = list(top_k = 2), combinations = contrasts))
    tab <- fit$table
    selected <- tab$type == "selected"
    E <- fit$variables[selected]
    expect_identical(sum(tab$type == "combination"), 2L, label = label)
    expect_true(any(tab$type == "screened"), label = label)
    truth <- selection_targets(fit, d$mean, d$X)
    expect_identical(names(truth), tab$variable)
    theta <- numeric(0)
    theta[tab$variable[selected]] <- population_refit(family, d$mean, d$X, E)
    for (k in which(tab$type == "screened")) {
      j <- fit$variables[k]
      theta[tab$variable[k]] <- population_refit(family, d$mean, d$X, c(E, j))[length(E) + 1]
    }
    reported <- tab$type != "combination"
    expect_equal(unname(truth[reported]), unname(theta[tab$variable[reported]]), tolerance = 1e-7,
                 label = label)
    # A contrast is its combination of the population coefficients, on the
    # scale of the reported coefficients, as its estimate is of theirs.
    for (name in names(contrasts)) {
      w <- contrasts[[name]]
      expect_equal(unname(truth[name]), sum(w * theta[names(w)]), tolerance = 1e-7,
                   label = paste(label, name))
      expect_equal(tab$estimate[tab$variable == name],
                   sum(w * tab$estimate[match(names(w), tab$variable)]), tolerance = 1e-8,
                   label = paste(label, name, "estimate"))
    }
  }
})

test_that("a likelihood fit takes target = \"selected\" and its targets read a sparse x", {
  skip_if_not_installed("Matrix")
  for (family in c("binomial", "poisson")) {
    d <- family_case(family, seed = 11)
    fit <- selective_lasso(d$X, d$y, family = family, seed = 4, progress = FALSE)
    explicit <- selective_lasso(d$X, d$y, family = family, seed = 4, progress = FALSE,
                                target = "selected")
    expect_identical(explicit$table, fit$table)
    expect_error(selective_lasso(d$X, d$y, family = family, target = "full"),
                 "`target = \"full\"` is available for family = \"gaussian\" only",
                 class = "dorvemat_argument_error")
    truth <- selection_targets(fit, d$mean, d$X)
    sparse <- Matrix::Matrix(d$X, sparse = TRUE)
    expect_equal(selection_targets(fit, d$mean, sparse), truth, tolerance = 1e-10)
    # The global null: every coefficient of every refit is 0.
    flat <- rep(mean(d$mean), nrow(d$X))
    expect_equal(unname(selection_targets(fit, flat, d$X)), numeric(nrow(fit$table)), tolerance = 1e-10)
  }
})

test_that("selection_targets refuses a design other than the fit's, naming the first column", {
  d <- family_case("binomial", seed = 5)
  X <- d$X
  fit <- selective_lasso(X, d$y, family = "binomial", seed = 2, progress = FALSE)
  gaussian <- suppressMessages(selective_lasso(X, d$mean, sigma = 1, seed = 2, progress = FALSE))
  doubled <- X
  doubled[, 3] <- 2 * X[, 3]
  shifted <- X
  shifted[, 7] <- X[, 7] + 1e-3
  unnamed <- unname(scale(X))
  cases <- list(
    list(scale(X), "column means/sds differ \\(first at column 1 \\(x1\\)\\)"),
    list(unnamed, "column means/sds differ \\(first at column 1\\)$"),
    list(doubled, "first at column 3 \\(x3\\)"),
    list(shifted, "first at column 7 \\(x7\\)")
  )
  for (object in list(fit, gaussian)) {
    for (case in cases) {
      expect_error(selection_targets(object, d$mean, case[[1]]),
                   paste0("`x` is not the design the fit was made on: .*", case[[2]]),
                   class = "dorvemat_argument_error")
    }
    # The same design, stored sparsely, as a data frame or with its rows
    # permuted (which its moments cannot tell) is accepted.
    expect_silent(selection_targets(object, d$mean, Matrix::Matrix(X, sparse = TRUE)))
    expect_silent(selection_targets(object, d$mean, as.data.frame(X)))
    expect_silent(selection_targets(object, d$mean, X[rev(seq_len(nrow(X))), ]))
  }
  # A fit that kept no moments (made by an earlier version) is not checked.
  old <- fit
  old$x_sd <- NULL
  expect_silent(selection_targets(old, d$mean, scale(X)))
})

test_that("the truth's intercept is the refit's, and responses follow the family's law", {
  for (family in c("gaussian", "binomial", "poisson")) {
    d <- family_case(family, seed = 21)
    y <- d$y
    E <- c(1, 3, 4)
    refit <- switch(family, gaussian = stats::lm(y ~ d$X[, E]),
                    stats::glm(y ~ d$X[, E], family = family,
                               control = stats::glm.control(epsilon = 1e-12)))
    b <- unname(coef(refit))
    eta <- drop(d$X[, E] %*% b[-1])
    fam <- dorvemat:::response_family(family, NULL)
    expect_equal(fam$matching_intercept(eta, mean(y)), b[1], tolerance = 1e-8, label = family)
    # Any constant in the linear predictor is absorbed by the intercept.
    expect_equal(fam$matching_intercept(eta + 50, mean(y)), b[1] - 50,
                 tolerance = 1e-8, label = family)
    beta <- replace(numeric(ncol(d$X)), E, b[-1])
    expect_equal(dorvemat:::truth_mean(fam, d$X, beta, mean(y)), unname(fitted(refit)),
                 tolerance = 1e-8, label = family)
    # Slopes zero: the intercept-only fit, the mean of y everywhere.
    expect_equal(dorvemat:::truth_mean(fam, d$X, numeric(ncol(d$X)), mean(y)),
                 rep(mean(y), nrow(d$X)), tolerance = 1e-10, label = family)
  }
  # Large samples from a known mean: the values the law allows, and their
  # mean and variance within five standard errors.
  set.seed(8)
  m <- 1e5
  mu <- rep(c(0.2, 0.7), m / 2)
  draws <- list(
    gaussian = dorvemat:::response_family("gaussian", NULL)$simulate(mu, noise_sd = 2),
    binomial = dorvemat:::response_family("binomial", NULL)$simulate(mu),
    poisson = dorvemat:::response_family("poisson", NULL)$simulate(3 * mu)
  )
  expect_true(all(draws$binomial %in% c(0, 1)))
  expect_true(all(draws$poisson == round(draws$poisson) & draws$poisson >= 0))
  expect_lt(abs(mean(draws$gaussian - mu)) / (2 / sqrt(m)), 5)
  expect_lt(abs(var(draws$gaussian - mu) - 4) / (4 * sqrt(2 / m)), 5)
  expect_lt(abs(mean(draws$binomial - mu)) / sqrt(mean(mu * (1 - mu)) / m), 5)
  expect_lt(abs(mean(draws$poisson - 3 * mu)) / sqrt(mean(3 * mu) / m), 5)
})
