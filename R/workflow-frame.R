# The model frame of a formula call, and the meanings of `contrasts`.

# A list of named numeric vectors (not matrices, which code factors): the
# linear combinations that `contrasts` held before it took lm()'s meaning.
is_old_combinations <- function(contrasts) {
  is.list(contrasts) && length(contrasts) > 0 &&
    all(vapply(contrasts, function(w) is.numeric(w) && is.null(dim(w)) && !is.null(names(w)), logical(1)))
}

# The design and response of a formula call, as lm() builds them: a model
# frame with `data`, `subset` and `na.action`, factors expanded by
# model.matrix, and the intercept column dropped (the fit centres instead).
formula_frame <- function(call, env, contrasts = NULL, cluster = NULL) {
  mf <- call[c(1L, match(c("x", "data", "subset", "weights", "offset", "na.action"), names(call), 0L))]
  # The clusters of a robust variance, a variable of `data` or of the
  # calling environment, taken on the frame's rows.
  if (!is.null(cluster)) mf$cluster <- cluster
  names(mf)[names(mf) == "x"] <- "formula"
  if (is.null(names(mf)) || !"formula" %in% names(mf)) names(mf)[2] <- "formula"
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  frame <- eval(mf, env)
  specials <- formula_specials(attr(frame, "terms"), frame)
  terms <- specials$terms
  y <- stats::model.response(frame)
  if (is.null(y)) arg_error("the formula has no response: write it as `y ~ terms`")
  if (!is.null(contrasts) && !is.list(contrasts)) {
    arg_error("`contrasts` must be a list naming factors of the formula, as in lm(), e.g. list(f = \"contr.sum\")")
  }
  x <- stats::model.matrix(terms, frame, contrasts.arg = contrasts)
  contrasts <- attr(x, "contrasts")
  x <- x[, colnames(x) != "(Intercept)", drop = FALSE]
  attr(x, "assign") <- NULL
  attr(x, "contrasts") <- NULL
  if (!ncol(x)) arg_error("the formula has no terms to select from")
  # offset() terms of the formula and the `offset` argument, summed as lm()
  # and glm() sum them.
  list(x = x, y = y, weights = stats::model.weights(frame), offset = stats::model.offset(frame),
       terms = terms, xlevels = stats::.getXlevels(terms, frame), contrasts = contrasts,
       strata = specials$strata, cluster = if (!is.null(cluster)) frame[["(cluster)"]], na.action = attr(frame, "na.action"), row_names = row.names(frame),
       # The formula with `.` expanded, as formula() of lm() gives it, so
       # that update() needs no data to expand it.
       formula = stats::formula(attr(frame, "terms")))
}
