# The seed of the randomization: always recorded, drawn from the session's
# stream when not given, and enough (through the call) to repeat the fit.

fit_quietly <- function(...) suppressMessages(selective_lasso(..., progress = FALSE))

test_that("a fit without a seed records the one it drew, and update() repeats it exactly", {
  m <- sparse_model(40, 6)
  cars <- transform(mtcars, cyl = factor(cyl))
  # Called directly, so that the calls name the data rather than a wrapper's dots.
  fits <- suppressMessages(list(matrix = selective_lasso(m$X, m$y, sigma = 1, progress = FALSE),
                                formula = selective_lasso(mpg ~ ., data = cars, progress = FALSE)))
  for (name in names(fits)) {
    fit <- fits[[name]]
    expect_true(is.numeric(fit$seed) && fit$seed == round(fit$seed), label = name)
    expect_identical(fit$seed_source, "drawn", label = name)
    expect_identical(fit$call$seed, fit$seed, label = name)
    expect_identical(update(fit)$table, fit$table, label = name)
    expect_identical(eval(fit$call)$coefficients, fit$coefficients, label = name)
  }
  # The drawn seed given back is the same fit.
  fit <- fits$matrix
  expect_identical(fit_quietly(m$X, m$y, sigma = 1, seed = fit$seed)$table, fit$table)
})

test_that("a drawn seed advances the session's stream by one draw; a given seed leaves it alone", {
  m <- sparse_model(40, 6)
  set.seed(11)
  first <- fit_quietly(m$X, m$y, sigma = 1)
  second <- fit_quietly(m$X, m$y, sigma = 1)
  after <- runif(1)
  # The same stream, drawn by hand: two seeds, then the next number.
  set.seed(11)
  seeds <- c(sample.int(.Machine$integer.max, 1L), sample.int(.Machine$integer.max, 1L))
  expect_identical(c(first$seed, second$seed), seeds)
  expect_identical(after, runif(1))
  # Two fits without a seed randomize differently.
  expect_false(identical(first$coefficients, second$coefficients))

  set.seed(11)
  given <- fit_quietly(m$X, m$y, sigma = 1, seed = 4)
  expect_identical(runif(1), {
    set.seed(11)
    runif(1)
  })
  expect_identical(given$seed, 4)
  expect_identical(given$seed_source, "given")
})

test_that("without a random state in the session, a drawn seed creates one and a given seed none", {
  m <- sparse_model(40, 6)
  saved <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  rm(".Random.seed", envir = globalenv())
  fit_quietly(m$X, m$y, sigma = 1, seed = 2)
  expect_false(exists(".Random.seed", envir = globalenv()))
  fit_quietly(m$X, m$y, sigma = 1)
  expect_true(exists(".Random.seed", envir = globalenv()))
})

test_that("print(), summary() and glance() show the seed and where it came from", {
  m <- sparse_model(40, 6)
  drawn <- fit_quietly(m$X, m$y, sigma = 1)
  given <- fit_quietly(m$X, m$y, sigma = 1, seed = 123)
  expect_output(print(drawn), sprintf("seed = %d (drawn)", drawn$seed), fixed = TRUE)
  expect_output(print(given), "seed = 123 (given)", fixed = TRUE)
  expect_output(print(summary(given)), "seed = 123 (given)", fixed = TRUE)
  expect_identical(glance(drawn)$seed, as.numeric(drawn$seed))
  expect_identical(glance(given)$seed, 123)
  # A fit saved before seeds were recorded still prints and glances.
  old <- given
  old$seed <- NULL
  old$seed_source <- NULL
  expect_false(any(grepl("seed = 123 (given)", capture.output(print(old)), fixed = TRUE)))
  expect_identical(glance(old)$seed, NA_real_)
})

test_that("the seed of the fit does not reach the refits of a design check", {
  m <- sparse_model(40, 6)
  beta <- m$beta
  check <- function(fit) design_check(fit, beta = beta, nsim = 3, seed = 8, null_run = FALSE)$replications
  drawn <- suppressMessages(selective_lasso(m$X, m$y, sigma = 1, progress = FALSE))
  given <- suppressMessages(selective_lasso(m$X, m$y, sigma = 1, seed = 77, progress = FALSE))
  expect_identical(check(drawn), check(given))
})
