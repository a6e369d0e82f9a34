# The habits of lm(), glm() and coxph() users: update(), na.exclude, offsets
# of new data, lm()'s contrasts, augment(), and what print() and the
# messages say. Each is checked against the function whose habit it is.

# The call is rebuilt in the caller's frame, so that the fit's call (which
# update() and predict(newdata = ) read) holds the caller's expressions.
quiet_fit <- function(...) {
  call <- match.call()
  call[[1]] <- quote(selective_lasso)
  call$progress <- FALSE
  suppressMessages(eval(call, parent.frame()))
}

# The refit on the selected variables as lm()/glm() makes it, from a formula fit.
refit_formula <- function(fit, response, env = parent.frame()) {
  f <- stats::reformulate(sprintf("`%s`", fit$selected), response = response)
  environment(f) <- env
  f
}

test_that("formula() and update() work as for lm(): a changed formula or argument refits", {
  fit <- quiet_fit(mpg ~ ., data = mtcars, seed = 1)
  expect_equal(formula(fit), formula(lm(mpg ~ ., data = mtcars)), ignore_attr = TRUE)
  # update() with a changed formula is the fit of the changed formula with the same seed.
  smaller <- suppressMessages(update(fit, . ~ . - wt - qsec))
  direct <- quiet_fit(mpg ~ cyl + disp + hp + drat + vs + am + gear + carb, data = mtcars, seed = 1)
  expect_identical(smaller$table, direct$table)
  expect_false(any(c("wt", "qsec") %in% smaller$table$variable))
  # Other arguments, and the unevaluated call.
  expect_identical(suppressMessages(update(fit, level = 0.8))$level, 0.8)
  expect_identical(update(fit, kappa = 2, evaluate = FALSE)$kappa, 2)
  expect_identical(suppressMessages(update(fit))$table, fit$table)
  X <- as.matrix(mtcars[, -1])
  expect_error(formula(quiet_fit(X, mtcars$mpg, seed = 1)), "made from a matrix `x`, not a formula")
})

test_that("na.exclude pads fitted values, residuals and predictions with NA as lm() does; the rows dropped are noted", {
  data <- mtcars
  data$hp[c(3, 17)] <- NA
  data$wt[5] <- NA
  rows_dropped <- c(3, 5, 17)
  fit <- quiet_fit(mpg ~ ., data = data, seed = 2, na.action = na.exclude)
  reference <- lm(refit_formula(fit, "mpg"), data = data[-rows_dropped, ], na.action = na.exclude)
  # lm() on the full data with na.exclude: the same rows missing.
  full <- lm(mpg ~ ., data = data, na.action = na.exclude)
  expect_identical(names(fitted(fit)), names(fitted(full)))
  expect_identical(which(is.na(fitted(fit))), which(is.na(fitted(full))))
  expect_equal(fitted(fit)[-rows_dropped], fitted(reference), tolerance = 1e-10)
  expect_equal(residuals(fit)[-rows_dropped], residuals(reference), tolerance = 1e-10)
  expect_identical(is.na(predict(fit)), is.na(predict(full)))
  # na.omit (the default) keeps the rows' names, as lm() does.
  omitted <- quiet_fit(mpg ~ ., data = data, seed = 2)
  expect_identical(names(residuals(omitted)), rownames(data)[-rows_dropped])
  # One note in print() and summary(), no warning.
  expect_no_warning(quiet_fit(mpg ~ ., data = data, seed = 2))
  expect_output(print(fit), "3 observations deleted due to missingness", fixed = TRUE)
  expect_output(print(summary(fit)), "3 observations deleted due to missingness", fixed = TRUE)
  expect_false(any(grepl("deleted", capture.output(print(quiet_fit(mpg ~ ., data = mtcars, seed = 2))))))
})

test_that("a Cox fit on lung notes the rows dropped as coxph() counts them", {
  skip_if_not_installed("survival")
  lung <- survival::lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno", "pat.karno",
                             "meal.cal", "wt.loss")]
  fit <- quiet_fit(survival::Surv(time, status) ~ ., data = lung, family = "cox", seed = 3)
  reference <- survival::coxph(survival::Surv(time, status) ~ ., data = lung)
  deleted <- length(reference$na.action)
  expect_identical(fit$n, reference$n)
  expect_output(print(fit), sprintf("%d observations deleted due to missingness", deleted), fixed = TRUE)
})

test_that("predict() uses newoffset with newdata, and offset() terms are read from newdata", {
  set.seed(4)
  n <- 120
  data <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n), exposure = runif(n, 0.5, 3))
  data$y <- rpois(n, data$exposure * exp(0.5 + 0.8 * data$x1 - 0.6 * data$x2))
  # The offset as a vector of the caller's, which newdata does not hold.
  log_exposure <- log(data$exposure)
  fit <- quiet_fit(y ~ x1 + x2 + x3, data = data, family = "poisson", offset = log_exposure, seed = 5)
  reference <- glm(refit_formula(fit, "y"), data = data, family = poisson(), offset = log_exposure)
  new <- data[1:7, ]
  beta <- coef(reference)
  by_hand <- unname(drop(cbind(1, as.matrix(new[fit$selected])) %*% beta)) + log_exposure[1:7]
  expect_equal(unname(predict(fit, newdata = new, newoffset = log_exposure[1:7])), by_hand, tolerance = 1e-8)
  expect_equal(unname(predict(fit, newdata = new, newoffset = log_exposure[1:7], type = "response")),
               exp(by_hand), tolerance = 1e-8)
  expect_error(predict(fit, newdata = new), "give their offset as `newoffset`")
  expect_error(predict(fit, newdata = new, newoffset = 1:3), "one per row of `newdata`")
  # An offset() term of the formula is evaluated in newdata, as predict.glm() does.
  in_formula <- quiet_fit(y ~ x1 + x2 + x3 + offset(log(exposure)), data = data, family = "poisson", seed = 5)
  expect_identical(in_formula$table, fit$table)
  reference <- glm(update(refit_formula(in_formula, "y"), . ~ . + offset(log(exposure))), data = data,
                   family = poisson())
  expect_equal(predict(in_formula, newdata = new), predict(reference, newdata = new), tolerance = 1e-8)
  expect_error(predict(in_formula, newdata = new, newoffset = 0), "which the fit has none of")
})

test_that("contrasts take lm()'s meaning; the linear combinations are `combinations`, old calls with a message", {
  data <- transform(mtcars, cyl = factor(cyl), gear = factor(gear))
  coding <- list(cyl = "contr.sum", gear = "contr.helmert")
  fit <- quiet_fit(mpg ~ cyl + gear + wt + hp, data = data, contrasts = coding, seed = 6)
  design <- model.matrix(lm(mpg ~ cyl + gear + wt + hp, data = data, contrasts = coding))
  expect_identical(names(coef(fit, type = "lasso")), colnames(design)[-1])
  # The refit is lm() on the selected columns of lm()'s design, and new data
  # are coded the same way.
  reference <- lm(mpg ~ design[, fit$selected], data = data)
  expect_equal(unname(fitted(fit)), unname(fitted(reference)), tolerance = 1e-10)
  expect_equal(predict(fit, newdata = data), predict(fit), tolerance = 1e-10)
  # Linear combinations under their own name, and in `contrasts` as before,
  # with a message that names the new argument.
  X <- as.matrix(mtcars[, c("wt", "hp", "disp", "qsec")])
  weights <- list(d = c(wt = 1, hp = -1))
  new <- quiet_fit(X, mtcars$mpg, seed = 7, combinations = weights)
  expect_message(old <- selective_lasso(X, mtcars$mpg, seed = 7, contrasts = weights, progress = FALSE),
                 "now given as `combinations`")
  expect_identical(old$table, new$table)
  expect_identical(names(old$call)[names(old$call) %in% c("contrasts", "combinations")], "combinations")
  expect_true("combination" %in% new$table$type)
  expect_error(quiet_fit(X, mtcars$mpg, seed = 7, contrasts = list(cyl = "contr.sum")),
               "`contrasts` codes the factors of a formula, as in lm(); for linear combinations", fixed = TRUE)
  expect_error(quiet_fit(X, mtcars$mpg, contrasts = weights, combinations = weights),
               "not in `contrasts` too")
})

test_that("augment() gives the refit's fitted values and residuals under broom's names", {
  fit <- quiet_fit(mpg ~ ., data = mtcars, seed = 1)
  reference <- lm(refit_formula(fit, "mpg"), data = mtcars)
  out <- augment(fit, data = mtcars)
  expect_identical(names(out), c(names(mtcars), ".fitted", ".resid"))
  expect_equal(out$.fitted, unname(fitted(reference)), tolerance = 1e-10)
  expect_equal(out$.resid, unname(residuals(reference)), tolerance = 1e-10)
  expect_identical(augment(fit)$.rownames, rownames(mtcars))
  new <- augment(fit, newdata = head(mtcars, 4))
  expect_equal(new$.fitted, unname(predict(reference, newdata = head(mtcars, 4))), tolerance = 1e-10)
  skip_if_not_installed("broom")
  expect_equal(as.data.frame(broom::augment(reference))[c(".fitted", ".resid")],
               out[c(".fitted", ".resid")], ignore_attr = TRUE, tolerance = 1e-10)
  # A binomial fit: glm()'s deviance residuals and the mean on request; rows
  # dropped with na.exclude stay in place as NA; a Cox fit has no residuals.
  data <- MASS::Pima.tr
  data$bmi[c(2, 9)] <- NA
  logistic <- quiet_fit(type ~ ., data = data, family = "binomial", seed = 2, na.action = na.exclude)
  glm_refit <- glm(refit_formula(logistic, "type"), data = data, family = binomial(), na.action = na.exclude)
  padded <- augment(logistic, data = data, type.predict = "response")
  expect_equal(padded$.fitted, unname(fitted(glm_refit)), tolerance = 1e-8)
  expect_equal(padded$.resid, unname(residuals(glm_refit)), tolerance = 1e-8)
  skip_if_not_installed("survival")
  cox <- quiet_fit(survival::Surv(time, status) ~ age + sex + ph.ecog, data = survival::lung, family = "cox",
                   seed = 3)
  expect_false(".resid" %in% names(augment(cox)))
})

test_that("Poisson rates with weights are refused with the offset form that fits them", {
  set.seed(8)
  x <- matrix(rnorm(200), 50)
  exposure <- runif(50, 1, 4)
  counts <- rpois(50, exposure * exp(0.3 * x[, 1]))
  expect_error(quiet_fit(x, counts / exposure, family = "poisson", weights = exposure),
               "give the counts as `y` and the exposure as an offset: `offset = log(exposure)`", fixed = TRUE)
  expect_error(quiet_fit(x, counts / exposure, family = "poisson"), "must be counts")
  expect_no_error(quiet_fit(x, counts, family = "poisson", offset = log(exposure), seed = 1))
})

test_that("print() shows sigma only where there is one and keeps each row on one line", {
  skip_if_not_installed("MASS")
  gaussian <- quiet_fit(mpg ~ ., data = mtcars, seed = 1)
  logistic <- quiet_fit(type ~ ., data = MASS::Pima.tr, family = "binomial", seed = 4)
  counts <- quiet_fit(carb ~ wt + hp + disp, data = mtcars, family = "poisson", seed = 1,
                      dispersion = "estimated")
  sigma_line <- function(fit) any(grepl("^  sigma = ", capture.output(print(fit))))
  expect_true(sigma_line(gaussian))
  expect_true(sigma_line(counts))
  expect_false(sigma_line(logistic))
  skip_if_not_installed("survival")
  cox <- quiet_fit(survival::Surv(time, status) ~ age + sex + ph.ecog + ph.karno, data = survival::lung,
                   family = "cox", seed = 3)
  expect_false(sigma_line(cox))
  # However narrow the console, the table is one block: a header line and
  # one line per target.
  for (fit in list(gaussian, logistic, cox)) {
    lines <- withr::with_options(list(width = 40), capture.output(print(fit)))
    header <- grep("^ *variable", lines)
    expect_length(header, 1)
    expect_match(lines[header], "estimate .*selective.*naive$")
    expect_identical(length(grep("\\[", lines[header + seq_len(nrow(fit$table))])), nrow(fit$table))
  }
})

test_that("a column made constant by `subset` is named", {
  expect_message(fit <- selective_lasso(mpg ~ wt + hp + am + qsec, data = mtcars, subset = am == 1, seed = 1,
                                        progress = FALSE),
                 "1 constant or empty column of x was left out of the selection: am", fixed = TRUE)
  expect_output(print(fit), "left out of the selection: am", fixed = TRUE)
})

test_that("cross-validated lambda on a file-backed x asks for a number", {
  skip_if_not_installed("bigstatsr")
  set.seed(9)
  x <- matrix(rnorm(60 * 5), 60)
  y <- x[, 1] + rnorm(60)
  fbm <- bigstatsr::as_FBM(x, backingfile = tempfile())
  for (rule in c("lambda.1se", "lambda.min")) {
    expect_error(quiet_fit(fbm, y, lambda = rule),
                 sprintf("`lambda = \"%s\"`: cross-validated lambda needs `x` in memory", rule), fixed = TRUE)
  }
  expect_error(quiet_fit(fbm, y, solver = "glmnet"), "`solver = \"glmnet\"`: glmnet needs `x` in memory")
})

test_that("the note of a row whose interval excludes its estimate fits where the interval lies", {
  # One row of each case: below the estimate but on its side of zero, past
  # zero, beyond the estimate; and for negative estimates the mirror images.
  table <- data.frame(variable = c("near", "past", "far", "near_neg", "past_neg"),
                      estimate = c(1, 1, 1, -1, -1),
                      lower = c(0.2, -2, 1.5, -0.8, 0.3), upper = c(0.8, -0.1, 3, -0.1, 2))
  lines <- capture.output(dorvemat:::excluded_note(table))
  text <- paste(lines, collapse = "\n")
  expect_match(text, "estimate (near, near_neg): near the selection boundary", fixed = TRUE)
  expect_match(text, "interval lies past zero (past, past_neg)", fixed = TRUE)
  expect_match(text, "targets of the other sign", fixed = TRUE)
  expect_match(text, "estimate (far): a larger estimate", fixed = TRUE)
  expect_silent(dorvemat:::excluded_note(table[0, ]))
})

test_that("the coverage axis of design_check()'s plot is zoomed on the nominal level", {
  limits <- dorvemat:::coverage_limits(rbind(c(0.94, 0.96), c(0.7, 0.9)), rbind(c(0.01, 0.01), c(0.02, 0.01)),
                                       0.95)
  expect_true(limits[1] > 0.55 && limits[1] < 0.66 && limits[2] >= 0.98 && limits[2] <= 1)
  near <- dorvemat:::coverage_limits(rbind(0.95, 0.93), rbind(0.005, 0.005), 0.9)
  expect_true(near[1] >= 0.85 && near[1] < 0.9 && near[2] > 0.96 && near[2] < 1)
})
