#' @rdname selective_lasso-methods
#' @export
coef.selective_lasso <- function(object, type = c("estimate", "mle", "median_unbiased", "lasso"), ...) {
  check_dots("coef", ...)
  type <- match.arg(type)
  if (type == "lasso") return(object$coefficients)
  stats::setNames(object$table[[type]], object$table$variable)
}

#' @rdname selective_lasso-methods
#' @export
vcov.selective_lasso <- function(object, ...) {
  check_dots("vcov", ...)
  object$covariance
}

#' @rdname selective_lasso-methods
#' @export
nobs.selective_lasso <- function(object, ...) {
  check_dots("nobs", ...)
  object$n
}

#' @rdname selective_lasso-methods
#' @export
sigma.selective_lasso <- function(object, ...) {
  check_dots("sigma", ...)
  object$sigma
}

#' @rdname selective_lasso-methods
#' @export
confint.selective_lasso <- function(object, parm, level = object$level,
                                    type = c("selective", "naive"), ...) {
  check_dots("confint", ...)
  type <- match.arg(type)
  level <- check_level(level)
  table <- object$table
  rows <- if (missing(parm)) seq_len(nrow(table)) else match_parm(parm, table$variable)
  out <- matrix(NA_real_, length(rows), 2, dimnames = list(table$variable[rows], percent_labels(level)))
  if (!length(rows)) return(out)
  if (type == "naive") {
    # lm()'s t or glm()'s normal quantiles; a fit saved before the naive
    # standard errors were kept has the normal ones of its std_error.
    se <- if (is.null(table$naive_se)) table$std_error else table$naive_se
    q <- stats::qt(1 - (1 - level) / 2, if (is.null(table$naive_df)) Inf else table$naive_df[rows])
    out[] <- cbind(table$estimate[rows] - q * se[rows], table$estimate[rows] + q * se[rows])
    return(out)
  }
  if (isTRUE(all.equal(level, object$level))) {
    out[] <- cbind(table$lower[rows], table$upper[rows])
    return(out)
  }
  # The selective laws are stored as plain data in standardized units, so
  # another level works in any session, also after saveRDS() and readRDS().
  out[] <- law_inference(object$laws[rows], level)[, c("lower", "upper"), drop = FALSE] * object$law_unit[rows]
  out
}

# Rows of the table named by `parm`: names of targets or whole positions.
match_parm <- function(parm, variables) {
  if (is.factor(parm)) parm <- as.character(parm)
  if (is.character(parm)) {
    rows <- match(parm, variables)
    if (anyNA(rows)) {
      arg_error("`parm` names targets that are not in the fit: ",
                paste(parm[is.na(rows)], collapse = ", "))
    }
    return(rows)
  }
  if (!is.numeric(parm) || anyNA(parm) || any(parm != round(parm))) {
    arg_error("`parm` must be names of targets or their positions in the table, not ",
              class(parm)[1])
  }
  if (any(parm < 1 | parm > length(variables))) {
    arg_error("`parm` has positions outside 1 to ", length(variables), ": ",
              paste(parm[parm < 1 | parm > length(variables)], collapse = ", "))
  }
  as.integer(parm)
}

#' @rdname selective_lasso-methods
#' @export
as.data.frame.selective_lasso <- function(x, row.names = NULL, optional = FALSE,
                                          level = x$level, ...) {
  check_dots("as.data.frame", ...)
  level <- check_level(level)
  optional <- check_flag(optional, "optional")
  table <- x$table
  if (!isTRUE(all.equal(level, x$level)) && nrow(table)) {
    table[c("naive_lower", "naive_upper")] <- as.data.frame(unname(confint(x, level = level, type = "naive")))
    table[c("lower", "upper")] <- as.data.frame(unname(confint(x, level = level)))
  }
  if (!is.null(row.names)) {
    if (length(row.names) != nrow(table)) {
      arg_error("`row.names` has length ", length(row.names), " but the table has ",
                nrow(table), " rows")
    }
    row.names(table) <- row.names
  }
  table
}

# Methods without a meaning for a selective lasso fit. Without them the
# defaults would return NULL (the fit has no `df.residual` element) or fail
# with a message about a missing element.
no_data_fit <- paste(
  "the variables of a selective_lasso fit were chosen by a lasso on the same data, so the",
  "likelihood and residual degrees of freedom of their refit do not mean what they mean for lm()",
  "or glm(); fitted(), residuals() and predict() give the refit's values, and for a description of",
  "the data refit lm() or glm() on the selected variables (fit$selected)")

# The fit keeps the results, not the data: no model frame, terms or rows.
no_data_kept <- paste(
  "a selective_lasso fit keeps its results, not the data or the model frame; the names of the",
  "columns of the design are names(coef(fit, type = \"lasso\")) and the call is fit$call")

refuse_method <- function(method, why = no_data_fit) {
  stop(structure(
    class = c("dorvemat_unsupported_method", "error", "condition"),
    list(message = paste0(method, "() is not available: ", why), call = NULL)
  ))
}

# The refit on the selected variables, which a fit saved by an earlier
# version does not keep.
fit_refit <- function(object, method) {
  if (is.null(object$refit)) {
    arg_error("`object` does not keep the refit on its selected variables (it was made by an ",
              "earlier version of dorvemat); refit it to use ", method, "()")
  }
  object$refit
}

#' @rdname selective_lasso-methods
#' @importFrom stats family
#' @export
family.selective_lasso <- function(object, ...) fit_family(object)

#' @rdname selective_lasso-methods
#' @export
fitted.selective_lasso <- function(object, ...) {
  check_dots("fitted", ...)
  refit <- fit_refit(object, "fitted")
  stats::naresid(object$na.action, stats::setNames(refit$fitted.values, row_names(object, refit$fitted.values)))
}

# The names of the rows the fit used: those of the model frame of a formula
# fit (as lm() names its fitted values), 1 to n otherwise.
row_names <- function(object, values) {
  if (!is.null(object$row_names)) object$row_names else seq_along(values)
}

#' @rdname selective_lasso-methods
#' @export
residuals.selective_lasso <- function(object, type = c("deviance", "pearson", "working", "response"), ...) {
  check_dots("residuals", ...)
  type <- match.arg(type)
  refit <- fit_refit(object, "residuals")
  family <- fit_family(object)
  # Cox's model has no deviance residuals of its own observations.
  if (is.null(family$dev.resids)) {
    arg_error("residuals() are not defined for a Cox fit here; survival::coxph() on the selected ",
              "variables gives martingale and deviance residuals")
  }
  y <- refit$y
  mu <- refit$fitted.values
  w <- if (is.null(object$weights)) rep(1, length(y)) else object$weights
  # As residuals.glm(): deviance residuals sign(y − μ)·√d_i with d_i the
  # observation's contribution to the deviance, Pearson's (y − μ)·√w/√V(μ),
  # working (y − μ)/(dμ/dη) and response y − μ.
  out <- switch(type,
    deviance = sign(y - mu) * sqrt(pmax(family$dev.resids(y, mu, w), 0)),
    pearson = (y - mu) * sqrt(w) / sqrt(family$variance(mu)),
    working = (y - mu) / family$mu.eta(refit$linear.predictors),
    response = y - mu)
  stats::naresid(object$na.action, stats::setNames(out, row_names(object, out)))
}

#' @rdname selective_lasso-methods
#' @param newx a matrix with the columns of the design the fit was made on
#'   (only the selected ones are read); for \code{predict}.
#' @param newdata a data frame, for a fit made with a formula; its offset()
#'   terms and the \code{offset} of the call are evaluated in it, as
#'   \code{predict.glm} does.
#' @param newoffset the offset of the rows of \code{newx}, needed when the
#'   fit has an offset (as in glmnet); with \code{newdata}, the values of the
#'   call's \code{offset} argument for its rows, in place of evaluating that
#'   argument in \code{newdata} (offset() terms of the formula are always
#'   evaluated in \code{newdata}, as \code{predict.lm} does).
#' @export
predict.selective_lasso <- function(object, newx = NULL, newdata = NULL,
                                    type = c("link", "response", "lp", "risk"), newoffset = NULL, ...) {
  check_dots("predict", ...)
  type <- match.arg(type)
  family <- fit_family(object)
  # A family may name the types as its own fitting function does (Cox's
  # "lp" and "risk", as predict.coxph()).
  if (!type %in% c("link", "response")) {
    if (!type %in% names(family$predict_types)) {
      arg_error("`type = \"", type, "\"` is not a prediction type of a ", family$family,
                " fit; use \"link\" or \"response\"")
    }
    type <- family$predict_types[[type]]
  }
  refit <- fit_refit(object, "predict")
  if (!is.null(newx) && !is.null(newdata)) arg_error("give `newx` or `newdata`, not both")
  if (is.null(newx) && is.null(newdata)) {
    if (!is.null(newoffset)) arg_error("`newoffset` is used only with `newx`")
    eta <- refit$linear.predictors
    out <- if (type == "link") eta else refit$fitted.values
    return(stats::napredict(object$na.action, stats::setNames(out, row_names(object, out))))
  }
  if (!is.null(newdata)) {
    if (is.null(object$model_terms)) arg_error("`newdata` is used with a fit made with a formula; give `newx`")
    if (!is.data.frame(newdata)) arg_error("`newdata` must be a data frame, not ", class(newdata)[1])
    terms <- object$model_terms$terms
    frame <- stats::model.frame(terms, newdata, na.action = stats::na.pass, xlev = object$model_terms$xlevels)
    newx <- stats::model.matrix(terms, frame, contrasts.arg = object$model_terms$contrasts)
    newx <- newx[, colnames(newx) != "(Intercept)", drop = FALSE]
    offset <- stats::model.offset(frame)
    if (is.null(offset)) offset <- 0
    if (!is.null(newoffset)) {
      if (is.null(object$call$offset)) {
        arg_error("`newoffset` is the new value of the call's `offset`, which the fit has none of; ",
                  "offset() terms of the formula are read from `newdata`")
      }
      if (!is.numeric(newoffset) || !(length(newoffset) %in% c(1, nrow(newdata))) || anyNA(newoffset)) {
        arg_error("`newoffset` must be numbers, one per row of `newdata`")
      }
      offset <- offset + newoffset
    } else if (!is.null(object$call$offset)) {
      extra <- eval(object$call$offset, newdata, environment(terms))
      if (length(extra) != 1 && length(extra) != nrow(newdata)) {
        arg_error("the fit's `offset` (", deparse1(object$call$offset), ") has ", length(extra),
                  " values for the ", nrow(newdata), " rows of `newdata`: give their offset as `newoffset`")
      }
      offset <- offset + extra
    }
  } else {
    if (is_file_backed(newx)) newx <- file_matrix(newx)
    if (!(is.matrix(newx) || inherits(newx, "Matrix") || is.data.frame(newx) || is_file_matrix(newx))) {
      arg_error("`newx` must be a matrix with the ", object$p, " columns of the design, not ", class(newx)[1])
    }
    if (ncol(newx) != object$p) {
      arg_error("`newx` has ", ncol(newx), " columns but the fit was made on ", object$p)
    }
    if (!is.null(object$offset) && is.null(newoffset)) {
      arg_error("`newoffset` is missing: the fit has an offset, so new rows need theirs")
    }
    offset <- if (is.null(newoffset)) 0 else newoffset
    if (!is.numeric(offset) || !(length(offset) %in% c(1, nrow(newx)))) {
      arg_error("`newoffset` must be numbers, one per row of `newx`")
    }
  }
  if (ncol(newx) != object$p) {
    arg_error("`newdata` gives ", ncol(newx), " model matrix columns but the fit was made on ", object$p)
  }
  beta <- refit$coefficients
  columns <- as.matrix(newx[, refit$columns, drop = FALSE])
  eta <- drop(offset + beta[1] + columns %*% beta[-1])
  out <- if (type == "link") eta else family$linkinv(eta)
  stats::setNames(out, if (!is.null(rownames(newx))) rownames(newx) else seq_along(out))
}

#' @rdname selective_lasso-methods
#' @export
deviance.selective_lasso <- function(object, ...) refuse_method("deviance")

#' @rdname selective_lasso-methods
#' @export
logLik.selective_lasso <- function(object, ...) refuse_method("logLik")

#' @rdname selective_lasso-methods
#' @export
df.residual.selective_lasso <- function(object, ...) refuse_method("df.residual")

#' @rdname selective_lasso-methods
#' @export
formula.selective_lasso <- function(x, ...) {
  check_dots("formula", ...)
  if (is.null(x$formula)) {
    refuse_method("formula", paste("the fit was made from a matrix `x`, not a formula (or by an",
                                   "earlier version of dorvemat); its call is fit$call"))
  }
  x$formula
}

#' @rdname selective_lasso-methods
#' @param formula. for \code{update}, changes to the formula, as in
#'   \code{\link[stats]{update.formula}} (\code{. ~ . - x3}).
#' @param evaluate for \code{update}, refit (\code{TRUE}) or return the call.
#' @importFrom stats update
#' @export
update.selective_lasso <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (is.null(call)) arg_error("`object` does not keep its call, so it cannot be updated")
  # The formula is the argument `x` of selective_lasso(), not `formula` as
  # update.default() would set it.
  if (!missing(formula.)) call$x <- stats::update(stats::formula(object), formula.)
  extras <- match.call(expand.dots = FALSE)$...
  if (length(extras)) {
    existing <- !is.na(match(names(extras), names(call)))
    for (a in names(extras)[existing]) call[[a]] <- extras[[a]]
    if (any(!existing)) call <- as.call(c(as.list(call), extras[!existing]))
  }
  if (evaluate) eval(call, parent.frame()) else call
}

#' @rdname selective_lasso-methods
#' @export
terms.selective_lasso <- function(x, ...) refuse_method("terms", no_data_kept)

#' @rdname selective_lasso-methods
#' @export
model.frame.selective_lasso <- function(formula, ...) refuse_method("model.frame", no_data_kept)

#' @rdname selective_lasso-methods
#' @export
model.matrix.selective_lasso <- function(object, ...) refuse_method("model.matrix", no_data_kept)

#' @rdname selective_lasso-methods
#' @export
case.names.selective_lasso <- function(object, ...) refuse_method("case.names", no_data_kept)

#' @rdname selective_lasso-methods
#' @export
variable.names.selective_lasso <- function(object, ...) {
  check_dots("variable.names", ...)
  object$table$variable
}
