// The kit's texts in Simplified Chinese, complete like the English ones.
import type { KitMessages } from "./en";

const zhCN: KitMessages = {
  common: {
    close: "关闭", cancel: "取消", confirm: "确认", save: "保存", delete: "删除", edit: "编辑",
    loading: "加载中…", retry: "重试", search: "搜索", noData: "暂无数据", more: "更多", back: "返回",
    next: "下一步", previous: "上一步", notifications: "通知", dismiss: "忽略", copy: "复制", copied: "已复制",
  },
  forms: {
    required: "此项为必填项", invalidEmail: "请输入有效的电子邮件地址", minLength: "至少 {min} 个字符",
    maxLength: "最多 {max} 个字符", invalidUrl: "请输入有效的网址", submit: "提交", reset: "重置",
    optional: "可选", selectPlaceholder: "请选择…",
  },
  datePicker: {
    today: "今天", clear: "清除", previousMonth: "上个月", nextMonth: "下个月", selectDate: "选择日期", selectTime: "选择时间",
  },
  table: {
    noRows: "暂无数据行", rowsPerPage: "每页行数", page: "第 {page} 页，共 {pages} 页", sortAscending: "升序排列",
    sortDescending: "降序排列", filter: "筛选", columns: "列",
  },
  auth: {
    signIn: "登录", signOut: "退出登录", signUp: "注册", email: "电子邮件", password: "密码",
    forgotPassword: "忘记密码？", sessionExpired: "会话已过期，请重新登录。",
  },
  status: {
    planned: "计划中", running: "运行中", waiting: "等待中", needs_you: "需要你处理", done: "已完成", error: "错误",
    cooldown: "冷却中", online: "在线", offline: "离线",
  },
  actions: {
    approve: "批准", reject: "拒绝", open: "打开", run: "运行", stop: "停止", pause: "暂停", resume: "继续",
    refresh: "刷新", export: "导出",
  },
  ai: {
    thinking: "思考中…", generating: "生成中…", stopGenerating: "停止生成", regenerate: "重新生成",
    copyResponse: "复制回复", toolCall: "工具调用", sources: "来源",
  },
  charts: { noData: "暂无可显示的数据", legend: "图例", total: "合计", average: "平均值", showData: "显示数据" },
  mobile: { menu: "菜单", openMenu: "打开菜单", closeMenu: "关闭菜单", swipeToDismiss: "滑动以关闭", pullToRefresh: "下拉刷新" },
  kanban: {
    board: "看板", laneTabs: "泳道", emptyLane: "此泳道暂无项目", laneCount: "{count} 项",
    lanes: { planned: "计划中", running: "进行中", waiting: "等待中", needs_you: "需要你处理", done: "已完成" },
  },
};
export default zhCN;
