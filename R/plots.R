#' @rdname selective_lasso-methods
#' @export
plot.selective_lasso <- function(x, order = c("estimate", "p.value", "none"), top = NULL,
                                 standardized = TRUE,
                                 exponentiate = family(x)$labels$exponentiate,
                                 main = "Naive and selective intervals", xlab = NULL,
                                 col = c("grey55", "firebrick"), ...) {
  rows <- plot_rows(x, match.arg(order), top, standardized, exponentiate)
  k <- nrow(rows)
  if (!k) {
    graphics::plot.new()
    graphics::title(main = main, sub = "no variable was selected")
    return(invisible(x))
  }
  look <- plot_look(rows)
  if (is.null(xlab)) xlab <- look$xlab
  subtitle <- attr(rows, "subtitle")
  caption <- attr(rows, "caption")
  pos <- rows$position
  ends <- look$axis(as.matrix(rows[c("estimate", "naive_lower", "naive_upper", "lower", "upper")]))

  # One label per row: the labels shrink with the height a row gets on this
  # device, down to a size that can still be read when zoomed in.
  csi <- graphics::par("csi")
  top_lines <- if (is.null(subtitle)) 4 else 5.2
  bottom_lines <- if (is.null(caption)) 4 else 5
  row_height <- (graphics::par("fin")[2] - (top_lines + bottom_lines) * csi) / k
  label_cex <- min(1, max(0.3, row_height / (0.65 * csi)))
  label_width <- max(graphics::strwidth(rows$variable, units = "inches", cex = label_cex)) / csi
  # Lines as thick as a row leaves room for (lwd 1 is 1/96 inch).
  lwd <- min(3, max(1, (if (look$dense) 0.6 else 0.25) * row_height * 96))
  naive_lwd <- if (look$dense) max(0.7, lwd / 2.5) else lwd
  old <- graphics::par(mar = c(bottom_lines, max(3, label_width + 1), top_lines, 1))
  on.exit(graphics::par(old))
  graphics::plot.default(NA, xlim = look$xlim, ylim = c(0.5, k + 0.5), xaxt = "n", yaxt = "n",
                         xlab = "", ylab = "", ...)
  if (look$ratio) {
    graphics::axis(1, at = log(look$breaks), labels = look$labels)
  } else {
    graphics::axis(1)
  }
  # mtext() rather than axis(), which leaves out labels that touch.
  graphics::mtext(rows$variable, side = 2, at = pos, las = 1, line = 0.4, cex = label_cex)
  graphics::title(xlab = xlab, line = 2.5)
  graphics::title(main = main, line = top_lines - 1.3)
  if (!is.null(subtitle)) graphics::mtext(subtitle, side = 3, line = 1.7, cex = 0.85)
  if (!is.null(caption)) graphics::mtext(caption, side = 1, line = 3.7, adj = 1, cex = 0.8)
  if (look$striped) {
    stripe <- pos[pos %% 2 == 0]
    graphics::rect(graphics::par("usr")[1], stripe - 0.5, graphics::par("usr")[2], stripe + 0.5,
                   col = "grey94", border = NA)
    graphics::box()
  }
  graphics::abline(v = look$axis(look$reference), lty = 2, col = "grey70")
  # An infinite end point runs to the edge of the box, with an arrowhead
  # there, as autoplot() draws it.
  edge <- graphics::par("usr")[1:2]
  clip <- function(v) pmin(pmax(v, edge[1]), edge[2])
  graphics::segments(clip(ends[, "lower"]), pos - look$offset, clip(ends[, "upper"]), pos - look$offset,
                     col = col[2], lwd = lwd, lend = 1)
  graphics::segments(clip(ends[, "naive_lower"]), pos + look$offset, clip(ends[, "naive_upper"]),
                     pos + look$offset, col = col[1], lwd = naive_lwd, lend = 1)
  open <- open_ends(rows, look)
  if (nrow(open)) {
    selective <- open$interval == "selective"
    graphics::arrows(open$from, open$position, clip(open$to), open$position, length = 0.08,
                     col = ifelse(selective, col[2], col[1]), lwd = ifelse(selective, lwd, naive_lwd))
  }
  graphics::points(ends[, "estimate"], pos, pch = look$shapes[rows$type], bg = look$colours[rows$type],
                   col = "white", lwd = 0.5, cex = min(1.1, max(0.7, 1.3 * label_cex)))
  # Between the title and the plotting region, where it hides no interval.
  interval_labels <- c("naive", sprintf("selective (%s%%)", format(100 * x$level)))
  types <- if (length(unique(rows$type)) > 1) intersect(names(look$shapes), rows$type)
  graphics::legend("bottom", inset = c(0, 1), xpd = TRUE, horiz = TRUE, bty = "n", cex = 0.85,
                   legend = c(interval_labels, target_kinds[types]),
                   col = c(col, rep("white", length(types))), pt.bg = c(NA, NA, look$colours[types]),
                   lwd = c(naive_lwd, lwd, rep(NA, length(types))), pch = c(NA, NA, look$shapes[types]),
                   pt.cex = 1.2)
  invisible(x)
}

# The names of the kinds of targets (column `type` of the table) in legends.
target_kinds <- c(selected = "selected", screened = "screened in", full = "full model",
                  combination = "combination")

# The targets as a plot shows them: one row per target, from the top of the
# plot down, with the estimate and the end points on the plot's scale, the
# axis title and the subtitle and caption the plot needs.
plot_rows <- function(x, order, top, standardized, exponentiate) {
  standardized <- check_flag(standardized, "standardized")
  exponentiate <- check_flag(exponentiate, "exponentiate")
  if (!is.null(top) && (!is.numeric(top) || length(top) != 1 || is.na(top) || top < 1 ||
                        top != round(top))) {
    arg_error("`top` must be NULL (all targets) or a whole number of targets, at least 1")
  }
  table <- x$table
  total <- nrow(table)
  # A target β_j per unit of x_j is β_j·sd_j per standard deviation of x_j;
  # the end points of its intervals scale with it, since the interval for
  # c·β_j is c times the interval for β_j. A factor level is a 0/1 column,
  # standardized by its sd sqrt(q(1 − q)) like any column (as the lasso with
  # standardize = TRUE penalizes it). A contrast Σ c_k β_k has no one factor
  # to rescale it by (Σ c_k sd_k β_k is another target, with another
  # interval): it stays in the units of its variables.
  unit <- rep(1, total)
  if (standardized && total) {
    column <- !is.na(x$variables)
    unit[column] <- x$x_sd[x$variables[column]]
  }
  rows <- data.frame(variable = table$variable, type = table$type, stringsAsFactors = FALSE)
  for (col in c("estimate", "naive_lower", "naive_upper", "lower", "upper")) {
    rows[[col]] <- table[[col]] * unit
    if (exponentiate) rows[[col]] <- exp(rows[[col]])
  }
  rows$p.value <- table$pvalue
  # Among equal p-values (those that underflow to 0) the larger |z| first.
  z <- abs(table$estimate / table$std_error)
  keep <- seq_len(total)
  if (!is.null(top) && top < total) keep <- base::order(rows$p.value, -z)[seq_len(top)]
  shown <- switch(order,
    estimate = keep[base::order(-rows$estimate[keep], rows$p.value[keep])],
    p.value = keep[base::order(rows$p.value[keep], -z[keep])],
    none = sort(keep))
  rows <- rows[shown, , drop = FALSE]
  rownames(rows) <- NULL
  # A fit saved before the linear combinations had their own name calls them "contrast".
  rows$type[rows$type == "contrast"] <- "combination"
  rows$position <- rev(seq_len(nrow(rows)))

  labels <- fit_family(x)$labels
  quantity <- if (exponentiate) labels$ratio else labels$coefficient
  contrast <- rows$type == "combination"
  if (standardized && !all(contrast)) {
    quantity <- paste(quantity, "per standard deviation of the variable")
  }
  attr(rows, "xlab") <- quantity
  attr(rows, "exponentiate") <- exponentiate
  attr(rows, "subtitle") <- if (nrow(rows) < total) {
    sprintf("The %d of %d targets with the smallest selective p-values", nrow(rows), total)
  }
  attr(rows, "caption") <- if (standardized && any(contrast) && !all(contrast)) {
    "Contrasts are in the units of their variables, not standardized"
  }
  rows
}

# What plot() and autoplot() share beyond the rows: the axis's limits and
# breaks, the layout of the rows, and the point shape and colour of each
# kind of target. Ratios are drawn on the
# log scale (equal factors at equal distances, 1/2 as far below 1 as 2 is
# above): positions are log ratios, the axis is labelled with the ratios.
plot_look <- function(rows) {
  ratio <- attr(rows, "exponentiate")
  axis <- if (ratio) log else identity
  reference <- if (ratio) 1 else 0
  values <- axis(unlist(rows[c("estimate", "naive_lower", "naive_upper", "lower", "upper")]))
  # An infinite end point (a ratio of 0 is one) runs to the edge of the plot.
  xlim <- range(values[is.finite(values)], 0)
  if (xlim[1] == xlim[2]) xlim <- xlim + c(-1, 1)
  # Past 40 rows the naive interval is drawn thin over the selective one
  # instead of beside it, which leaves no room between rows.
  dense <- nrow(rows) > 40
  look <- list(ratio = ratio, axis = axis, reference = reference, xlim = xlim,
               xlab = attr(rows, "xlab"), dense = dense, offset = if (dense) 0 else 0.15,
               # Past 10 rows every other row is shaded, to lead the eye from
               # a label to its intervals.
               striped = nrow(rows) > 10,
               shapes = c(selected = 21, screened = 24, full = 22, combination = 23),
               colours = c(selected = "black", screened = "#1f5fa8", full = "black",
                           combination = "darkorange3"))
  if (ratio) {
    # Nice ratios (1, 2, 5, 10, ... or finer within a decade) as base
    # graphics picks them for a log axis.
    breaks <- grDevices::axisTicks(xlim / log(10), log = TRUE)
    look$breaks <- breaks
    look$labels <- format(signif(breaks, 3), trim = TRUE, drop0trailing = TRUE, scientific = 6)
  }
  look
}

# The infinite end points of the intervals, one row each: the row's
# position (that of its segment), the interval ("naive" or "selective"),
# and a segment from the estimate to the end (±Inf) on the axis's scale.
open_ends <- function(rows, look) {
  parts <- list()
  for (interval in c("naive", "selective")) {
    ends <- if (interval == "naive") c("naive_lower", "naive_upper") else c("lower", "upper")
    shift <- if (interval == "naive") look$offset else -look$offset
    for (end in ends) {
      to <- look$axis(rows[[end]])
      open <- is.infinite(to)
      if (any(open)) {
        parts[[length(parts) + 1]] <- data.frame(
          position = rows$position[open] + shift, interval = interval,
          from = look$axis(rows$estimate[open]), to = to[open], stringsAsFactors = FALSE)
      }
    }
  }
  if (!length(parts)) {
    return(data.frame(position = numeric(0), interval = character(0), from = numeric(0),
                      to = numeric(0), stringsAsFactors = FALSE))
  }
  do.call(rbind, parts)
}

#' @rdname selective_lasso-methods
#' @exportS3Method ggplot2::autoplot
autoplot.selective_lasso <- function(object, order = c("estimate", "p.value", "none"), top = NULL,
                                     standardized = TRUE,
                                     exponentiate = family(object)$labels$exponentiate,
                                     ...) {
  check_dots("autoplot", ...)
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    stop("autoplot() needs the ggplot2 package; use plot(fit) otherwise", call. = FALSE)
  }
  rows <- plot_rows(object, match.arg(order), top, standardized, exponentiate)
  k <- nrow(rows)
  look <- plot_look(rows)
  axis <- look$axis
  offset <- look$offset
  selective <- sprintf("selective (%s%%)", format(100 * object$level))
  colours <- stats::setNames(c("grey55", "firebrick"), c("naive", selective))
  types <- intersect(names(look$shapes), rows$type)
  # One label per row: text that shrinks with the number of rows, from
  # ggplot2's 8.8 points at 40 rows down to 5 at 70 rows and more (digits
  # of 5-point text are as tall as a row of 100 on a 7-inch plot).
  size <- max(5, min(8.8, 350 / max(k, 1)))
  linewidth <- if (look$dense) 1 else if (k > 20) 0.9 else 1.2
  naive_linewidth <- if (look$dense) 0.4 else linewidth
  x_scale <- if (look$ratio) {
    ggplot2::scale_x_continuous(breaks = log(look$breaks), labels = look$labels, minor_breaks = NULL)
  } else {
    ggplot2::scale_x_continuous()
  }
  kinds_guide <- if (length(types) > 1) "legend" else "none"
  # An infinite end point is drawn to the panel's edge, as ggplot2 draws
  # ±Inf, and ends there in an arrowhead.
  open <- open_ends(rows, look)
  arrows <- if (nrow(open)) {
    open$interval <- ifelse(open$interval == "naive", "naive", selective)
    ggplot2::geom_segment(ggplot2::aes(x = .data$from, xend = .data$to, y = .data$position,
                                       yend = .data$position, colour = .data$interval),
                          data = open, linewidth = linewidth, show.legend = FALSE,
                          arrow = ggplot2::arrow(length = ggplot2::unit(0.08, "inches")))
  }
  stripes <- if (look$striped) {
    stripe <- rows$position[rows$position %% 2 == 0]
    ggplot2::annotate("rect", xmin = -Inf, xmax = Inf, ymin = stripe - 0.5, ymax = stripe + 0.5,
                      fill = "grey94")
  }
  ggplot2::ggplot(rows) +
    stripes +
    ggplot2::geom_vline(xintercept = axis(look$reference), linetype = 2, colour = "grey70") +
    ggplot2::geom_segment(ggplot2::aes(x = axis(.data$lower), xend = axis(.data$upper),
                                       y = .data$position - offset, yend = .data$position - offset,
                                       colour = selective), linewidth = linewidth) +
    ggplot2::geom_segment(ggplot2::aes(x = axis(.data$naive_lower), xend = axis(.data$naive_upper),
                                       y = .data$position + offset, yend = .data$position + offset,
                                       colour = "naive"), linewidth = naive_linewidth) +
    arrows +
    ggplot2::geom_point(ggplot2::aes(x = axis(.data$estimate), y = .data$position,
                                     shape = .data$type, fill = .data$type),
                        colour = "white", stroke = 0.3, size = if (look$dense) 1.6 else 2) +
    x_scale +
    ggplot2::scale_y_continuous(breaks = rows$position, labels = rows$variable,
                                limits = c(0.5, max(k, 1) + 0.5), expand = c(0, 0)) +
    ggplot2::scale_colour_manual(values = colours, breaks = names(colours),
                                 guide = ggplot2::guide_legend(order = 1)) +
    ggplot2::scale_shape_manual(values = look$shapes[types], breaks = types,
                                labels = unname(target_kinds[types]), guide = kinds_guide) +
    ggplot2::scale_fill_manual(values = look$colours[types], breaks = types,
                               labels = unname(target_kinds[types]), guide = kinds_guide) +
    ggplot2::labs(x = look$xlab, y = NULL, colour = NULL, shape = NULL, fill = NULL,
                  title = if (k) "Naive and selective intervals" else "No variable was selected",
                  subtitle = attr(rows, "subtitle"), caption = attr(rows, "caption")) +
    ggplot2::theme_minimal() +
    ggplot2::theme(legend.position = "top", axis.text.y = ggplot2::element_text(size = size),
                   panel.grid.minor.y = ggplot2::element_blank(),
                   panel.grid.major.y = if (look$striped) ggplot2::element_blank())
}

#' @importFrom utils globalVariables
NULL

# ggplot2's `.data` pronoun, which codetools cannot see being defined.
globalVariables(".data")
