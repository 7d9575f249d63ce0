# The browser assets of the administration pages: each entry is
# "<file under web/node_modules>=<document under HTML/>". The documents are
# the paths the templates link to (see web/README.md); keep the two in step.
set(LS_WEB_ASSETS
  # The first three are served without sign-in (as is /images/logo.png), so
  # the sign-in page can use them
  "bootstrap/dist/css/bootstrap.min.css=bootstrap/css/bootstrap.min.css"
  "bootstrap/dist/js/bootstrap.min.js=bootstrap/js/bootstrap.min.js"
  "jquery/dist/jquery.min.js=jquery/jquery-3.2.1.min.js"
  # Bootstrap's dropdowns need Popper 1 (the UMD build, for a plain script tag)
  "popper.js/dist/umd/popper.min.js=popper/popper.min.js"
  "font-awesome/css/font-awesome.min.css=font-awesome/css/font-awesome.min.css"
  "font-awesome/fonts/FontAwesome.otf=font-awesome/fonts/FontAwesome.otf"
  "font-awesome/fonts/fontawesome-webfont.eot=font-awesome/fonts/fontawesome-webfont.eot"
  "font-awesome/fonts/fontawesome-webfont.svg=font-awesome/fonts/fontawesome-webfont.svg"
  "font-awesome/fonts/fontawesome-webfont.ttf=font-awesome/fonts/fontawesome-webfont.ttf"
  "font-awesome/fonts/fontawesome-webfont.woff=font-awesome/fonts/fontawesome-webfont.woff"
  "font-awesome/fonts/fontawesome-webfont.woff2=font-awesome/fonts/fontawesome-webfont.woff2"
  "bootstrap-table/dist/bootstrap-table.min.css=bootstrap-table/bootstrap-table.min.css"
  "bootstrap-table/dist/bootstrap-table.min.js=bootstrap-table/bootstrap-table.min.js"
  # Extensions that the list tables' data-* attributes switch on
  "bootstrap-table/dist/extensions/filter-control/bootstrap-table-filter-control.min.js=bootstrap-table/extensions/filter-control/bootstrap-table-filter-control.min.js"
  "bootstrap-table/dist/extensions/filter-control/bootstrap-table-filter-control.min.css=bootstrap-table/extensions/filter-control/bootstrap-table-filter-control.min.css"
  "bootstrap-table/dist/extensions/export/bootstrap-table-export.min.js=bootstrap-table/extensions/export/bootstrap-table-export.min.js"
  "bootstrap-table/dist/extensions/cookie/bootstrap-table-cookie.min.js=bootstrap-table/extensions/cookie/bootstrap-table-cookie.min.js"
  "bootstrap-table/dist/extensions/reorder-columns/bootstrap-table-reorder-columns.min.js=bootstrap-table/extensions/reorder-columns/bootstrap-table-reorder-columns.min.js"
  "bootstrap-table/dist/extensions/sticky-header/bootstrap-table-sticky-header.min.js=bootstrap-table/extensions/sticky-header/bootstrap-table-sticky-header.min.js"
  "bootstrap-table/dist/extensions/sticky-header/bootstrap-table-sticky-header.min.css=bootstrap-table/extensions/sticky-header/bootstrap-table-sticky-header.min.css"
  "bootstrap-table/dist/extensions/resizable/bootstrap-table-resizable.min.js=bootstrap-table/extensions/resizable/bootstrap-table-resizable.min.js"
  "bootstrap-table/dist/extensions/print/bootstrap-table-print.min.js=bootstrap-table/extensions/print/bootstrap-table-print.min.js"
  "bootstrap-table/dist/extensions/page-jump-to/bootstrap-table-page-jump-to.min.js=bootstrap-table/extensions/page-jump-to/bootstrap-table-page-jump-to.min.js"
  "bootstrap-table/dist/extensions/page-jump-to/bootstrap-table-page-jump-to.min.css=bootstrap-table/extensions/page-jump-to/bootstrap-table-page-jump-to.min.css"
  "bootstrap-table/dist/extensions/toolbar/bootstrap-table-toolbar.min.js=bootstrap-table/extensions/toolbar/bootstrap-table-toolbar.min.js"
  # The export extension drives tableExport; xlsx and pdf need their writers
  # (tableExport brings its own table layout for jsPDF)
  "tableexport.jquery.plugin/tableExport.min.js=tableexport/tableExport.min.js"
  "file-saver/dist/FileSaver.min.js=file-saver/FileSaver.min.js"
  "xlsx/dist/xlsx.core.min.js=xlsx/xlsx.core.min.js"
  "jspdf/dist/jspdf.umd.min.js=jspdf/jspdf.umd.min.js"
  # reorder-columns builds on dragtable, which builds on jQuery UI's sortable
  "jquery-ui/dist/jquery-ui.min.js=jquery-ui/jquery-ui.min.js"
  "dragtable/jquery.dragtable.js=dragtable/jquery.dragtable.js"
  "dragtable/dragtable.css=dragtable/dragtable.css"
  # resizable builds on jquery-resizable-columns
  "jquery-resizable-columns/dist/jquery.resizableColumns.min.js=jquery-resizable-columns/jquery.resizableColumns.min.js"
  "jquery-resizable-columns/dist/jquery.resizableColumns.css=jquery-resizable-columns/jquery.resizableColumns.css"
  # The reports page's charts: uPlot's self-contained build for a plain script tag
  "uplot/dist/uPlot.iife.min.js=uplot/uPlot.iife.min.js"
  "uplot/dist/uPlot.min.css=uplot/uPlot.min.css"
)

# Our own scripts, from web/src (not from the npm registry)
set(LS_WEB_OWN_ASSETS
  "ls-table.js=ls-table/ls-table.js"
  "ls-page.js=ls-admin/ls-page.js"
  "ls-admin.css=ls-admin/ls-admin.css"
  "ls-reports.js=ls-admin/ls-reports.js"
)
